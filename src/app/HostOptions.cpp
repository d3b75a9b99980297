/*
 * Reads the command line shared by both hosts into HostOptions, then turns those raw strings into
 * checked settings. parse walks argv once, offering each word first to take, then to the options
 * that print and exit, then to the host's own callback. take only stores text; settings,
 * resolveDataDir and resolveMonitoring validate it later, so a bad value surfaces in those calls.
 * Fatal paths flush standard output and end with status 1.
 */
#include "app/HostOptions.h"

#include <cstdio>
#include <cstdlib>

#include "app/GnomeExtensionInstall.h"
#include "common/Log.h"
#include "platform/PlatformFactory.h"

namespace kelvora::app {
namespace {

namespace config = core::config;

// These five options feed the link settings; all except --ca-file are parsed as seconds in
// settings().
bool isLinkOption(const std::string& arg) {
    return arg == "--upload-interval" || arg == "--connect-timeout" || arg == "--request-timeout" ||
           arg == "--quit-timeout" || arg == "--ca-file";
}

}  // namespace

common::Result<bool> HostOptions::take(int argc, char** argv, int& i) {
    const std::string arg = argv[i];
    // The known check comes first, so a foreign word returns false without consuming the word
    // after it.
    const bool known = arg == "--data-dir" || arg == "--origin" || arg == "--update-endpoint" ||
                       arg == "--update-pubkey" || arg == "--tray-style" || isLinkOption(arg) ||
                       MonitoringOptions::isOption(arg);
    if (!known) {
        return false;
    }
    // A monitoring option that takes no value is stored with an empty string, and i is not
    // advanced.
    if (MonitoringOptions::isOption(arg) && !MonitoringOptions::takesValue(arg)) {
        monitoring.emplace_back(arg, "");
        return true;
    }
    // For example, with argv = {prog, --data-dir}, argc is 2 and i is 1; since i + 1 = 2 >= 2, the
    // missing value is reported.
    if (i + 1 >= argc) {
        return common::Error{"missing value for " + arg};
    }
    // The pre-increment leaves i on the value, so the caller's ++i moves past it.
    std::string value = argv[++i];
    if (arg == "--data-dir") {
        dataDir = std::filesystem::path(value);
    } else if (arg == "--origin") {
        origin = std::move(value);
    } else if (arg == "--update-endpoint") {
        updateEndpoint = std::move(value);
    } else if (arg == "--update-pubkey") {
        updatePublicKey = std::move(value);
    } else if (arg == "--tray-style") {
        trayStyle = std::move(value);
    } else if (isLinkOption(arg)) {
        // Repeated options are all kept in order, and settings applies them in sequence, so the
        // last value wins.
        link.emplace_back(arg, std::move(value));
    } else {
        monitoring.emplace_back(arg, std::move(value));
    }
    return true;
}

void HostOptions::parse(int argc, char** argv, const OwnOption& own, void (*printUsage)(std::FILE*)) {
    // fail never returns: it prints usage to stderr and the message, flushes stdout, then calls
    // _Exit(1), skipping destructors.
    const auto fail = [printUsage](const std::string& message) {
        printUsage(stderr);
        log::consoleError(message);
        std::fflush(stdout);
        std::_Exit(1);
    };
    for (int i = 1; i < argc; ++i) {
        // The word is copied before take, since take may advance i to the value.
        const std::string arg = argv[i];
        auto taken = take(argc, argv, i);
        if (!taken) {
            fail(taken.message());
        }
        if (*taken) {
            continue;
        }
        // The next word is consumed only when the host's option asks for it, so a host flag
        // without a value does not swallow the following option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("missing value for " + arg);
            }
            return argv[++i];
        };
        // These exits use std::exit with status 0, which, unlike fail, runs normal cleanup.
        if (arg == "--version" || arg == "-V") {
            std::printf("%s %s\n", std::string(config::kProductName).c_str(),
                        std::string(config::kVersion).c_str());
            std::exit(0);
        }
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            std::exit(0);
        }
        if (arg == "--install-gnome-extension" || arg == "--uninstall-gnome-extension") {
            std::fflush(stdout);
            // The extension command's return value becomes the process status.
            std::exit(runGnomeExtensionCommand(arg == "--install-gnome-extension"));
        }
        if (arg == "--diagnose") {
            std::fputs(platform::describe(platform::diagnoseSession()).c_str(), stdout);
            std::exit(0);
        }
        // Every remaining word, including any without a leading dash, goes to the host's callback,
        // and a false answer is fatal.
        if (!own(arg, value)) {
            fail("unknown option " + arg);
        }
    }
}

common::Result<config::Settings> HostOptions::settings() const {
    config::Settings settings = config::defaultSettings();
    if (origin) {
        settings.origin = *origin;
    }
    // The origin is checked even when no option set it, so an invalid default also fails here; the
    // checked form replaces the text.
    auto checked = config::validateOrigin(settings.origin);
    if (!checked) {
        return checked.error();
    }
    settings.origin = *checked;
    for (const auto& [name, text] : link) {
        if (name == "--ca-file") {
            // The CA file is kept as given; nothing here checks that the file exists.
            settings.link.caFile = text;
            continue;
        }
        auto value = config::parseSeconds(text);
        if (!value) {
            // The option name prefixes the parser's message, for example "--connect-timeout: "
            // followed by its text.
            return common::Error{name + ": " + value.message()};
        }
        if (name == "--upload-interval") {
            settings.link.uploadInterval = *value;
        } else if (name == "--connect-timeout") {
            settings.link.connectTimeout = *value;
        } else if (name == "--request-timeout") {
            settings.link.requestTimeout = *value;
        } else {
            // Only --quit-timeout can reach this branch, because take stores only names accepted
            // by isLinkOption.
            settings.link.quitTimeout = *value;
        }
    }
    if (updateEndpoint) {
        settings.updateEndpoint = *updateEndpoint;
    }
    if (updatePublicKey) {
        settings.updatePublicKey = *updatePublicKey;
    }
    // The option takes precedence over the variable: a bad option fails settings, while the
    // variable is read only without the option, and an empty variable counts as unset.
    if (trayStyle) {
        auto style = config::parseTrayStyle(*trayStyle);
        if (!style) {
            return common::Error{"--tray-style: " + style.message()};
        }
        settings.trayStyle = *style;
    } else if (const char* variable = std::getenv("KELVORA_TRAY_STYLE");
               variable != nullptr && *variable != '\0') {
        // As with the other variables, an invalid value is reported and the default kept.
        if (auto style = config::parseTrayStyle(variable)) {
            settings.trayStyle = *style;
        } else {
            log::consoleError("KELVORA_TRAY_STYLE: " + style.message());
        }
    }
    return settings;
}

common::Result<std::filesystem::path> HostOptions::resolveDataDir() const {
    // An absent --data-dir passes an empty optional, leaving the choice to the config's own
    // resolution.
    return config::resolveDataDir(dataDir);
}

common::Result<MonitoringOptions> HostOptions::resolveMonitoring() const {
    return MonitoringOptions::resolve(monitoring);
}

// A single string literal with static storage, so the returned pointer stays valid for the whole
// run.
const char* HostOptions::usage() {
    return "  --data-dir DIR  application data folder (database DIR/auth_v2.db); default $KELVORA_DATA_DIR,\n"
           "                  else $XDG_DATA_HOME/ai.brantel.kelvora\n"
           "  --origin URL    service origin; default $KELVORA_ORIGIN, else the compiled-in origin\n"
           "  --update-endpoint URL  update manifest address (KELVORA_UPDATE_ENDPOINT); http only for "
           "loopback\n"
           "  --update-pubkey KEY    release-signing key, base64 of a minisign public-key file\n"
           "                         (KELVORA_UPDATE_PUBKEY)\n"
           "  --tray-style STYLE  how the tray shows the running time (KELVORA_TRAY_STYLE): compact (a\n"
           "                  state icon with the time beside it, the default) or picture (the time\n"
           "                  drawn as a wide icon, for panels that show wide icons)\n"
           "  --version       print the version and exit\n"
           "  --diagnose      print the backend of each desktop facility (input, screenshots, front\n"
           "                  window) and why each other one was not taken, then exit\n"
           "  --install-browser-extension [--all]  register the browser extension's host with your browsers\n"
           "  --uninstall-browser-extension        remove that registration\n"
           "  --install-gnome-extension    install and enable the GNOME Shell extension that tells the\n"
           "                  front window (GNOME on Wayland; takes effect at your next login)\n"
           "  --uninstall-gnome-extension  disable and remove it\n"
           "Service link (seconds, decimals allowed; environment variables in brackets):\n"
           "  --upload-interval S  time between upload passes (KELVORA_UPLOAD_INTERVAL, default 180)\n"
           "  --connect-timeout S  connect time-out per request (KELVORA_CONNECT_TIMEOUT, default 10)\n"
           "  --request-timeout S  time-out of a whole request (KELVORA_REQUEST_TIMEOUT, default 120)\n"
           "  --quit-timeout S     longest wait of upload_and_quit (KELVORA_QUIT_TIMEOUT, default 30)\n"
           "  --ca-file FILE       extra trusted CA certificates, PEM (KELVORA_CA_FILE)\n"
           "Monitoring, whenever $DISPLAY names a reachable X server:\n"
           "  --no-monitoring       no X11 input listener, screenshots or samples (KELVORA_NO_MONITORING=1)\n"
           "  --capture-interval S  seconds between screenshots (KELVORA_CAPTURE_INTERVAL, default 120)\n"
           "  --sample-interval S   seconds between activity samples (KELVORA_SAMPLE_INTERVAL, default "
           "150)\n";
}

void exitWithError(const std::string& message) {
    // Unlike parse's fail, no usage text is printed; _Exit then skips destructors, so standard
    // output is flushed first.
    log::consoleError(message);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace kelvora::app
