// kelvora-headless: the whole core without windows, driven by JSON lines on stdin/stdout.
// The protocol is documented in docs/headless.md.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/BrowserHostInstall.h"
#include "app/DesktopMonitoring.h"
#include "app/HeadlessShell.h"
#include "app/HeadlessSimulation.h"
#include "app/MainLoop.h"
#include "app/ProtocolLine.h"
#include "app/ScriptedInputSource.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "platform/PlatformFactory.h"
#include "tray/TrayIconRenderer.h"
#include "updater/Updater.h"

namespace {

using kelvora::app::HeadlessShell;
using Json = nlohmann::ordered_json;

struct Options {
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> origin;
    std::optional<std::string> updateEndpoint;
    std::optional<std::string> updatePublicKey;
    std::optional<std::string> renderIcon;  ///< --render-icon TEXT
    std::optional<std::filesystem::path> out;
    /// Service link options (--upload-interval ...) with their values, applied over the environment.
    std::vector<std::pair<std::string, std::string>> link;
    /// Monitoring options (--no-monitoring, --capture-interval ...), applied over the environment.
    std::vector<std::pair<std::string, std::string>> monitoring;
};

bool isLinkOption(const std::string& arg) {
    return arg == "--upload-interval" || arg == "--connect-timeout" || arg == "--request-timeout" ||
           arg == "--quit-timeout" || arg == "--ca-file";
}

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora-headless [--data-dir DIR] [--origin URL]\n"
        "       kelvora-headless --render-icon TEXT --out FILE.png\n"
        "  --data-dir DIR  application data folder (database DIR/auth_v2.db); default $KELVORA_DATA_DIR,\n"
        "                  else $XDG_DATA_HOME/ai.brantel.kelvora\n"
        "  --origin URL    service origin; default $KELVORA_ORIGIN, else the compiled-in origin\n"
        "  --update-endpoint URL  update manifest address (KELVORA_UPDATE_ENDPOINT); http only for loopback\n"
        "  --update-pubkey KEY    release-signing key, base64 of a minisign public-key file\n"
        "                         (KELVORA_UPDATE_PUBKEY)\n"
        "  --version       print the version and exit\n"
        "Reads one JSON request per line on stdin ({\"id\":1,\"cmd\":\"greet\",\"args\":{...}}) and ends "
        "when\n"
        "stdin closes. See docs/headless.md.\n"
        "  --render-icon TEXT --out FILE.png  write the tray icon for TEXT as a PNG file and exit\n"
        "  --install-browser-extension [--all]  register the browser extension's host with your browsers\n"
        "  --uninstall-browser-extension        remove that registration\n"
        "Service link (seconds, decimals allowed; environment variables in brackets):\n"
        "  --upload-interval S  time between upload passes (KELVORA_UPLOAD_INTERVAL, default 180)\n"
        "  --connect-timeout S  connect time-out per request (KELVORA_CONNECT_TIMEOUT, default 10)\n"
        "  --request-timeout S  time-out of a whole request (KELVORA_REQUEST_TIMEOUT, default 120)\n"
        "  --quit-timeout S     longest wait of upload_and_quit (KELVORA_QUIT_TIMEOUT, default 30)\n"
        "  --ca-file FILE       extra trusted CA certificates, PEM (KELVORA_CA_FILE)\n"
        "Monitoring, whenever $DISPLAY names a reachable X server (input lines work in any case):\n"
        "  --no-monitoring       no X11 input listener, screenshots or samples (KELVORA_NO_MONITORING=1)\n"
        "  --capture-interval S  seconds between screenshots (KELVORA_CAPTURE_INTERVAL, default 120)\n"
        "  --sample-interval S   seconds between activity samples (KELVORA_SAMPLE_INTERVAL, default 150)\n",
        out);
}

[[noreturn]] void fatal(const std::string& message) {
    kelvora::log::consoleError(message);
    std::fflush(stdout);
    std::_Exit(1);
}

/// Counts asynchronous calls in flight (on the App's task pool) so that the host can answer them
/// all before it ends.
class InFlight {
public:
    void begin() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void end() {
        std::lock_guard lock(m_mutex);
        if (--m_count == 0) {
            m_cv.notify_all();
        }
    }
    void waitIdle() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fatal("missing value for " + arg);
            }
            return argv[++i];
        };
        if (arg == "--data-dir") {
            o.dataDir = std::filesystem::path(value());
        } else if (arg == "--origin") {
            o.origin = value();
        } else if (arg == "--update-endpoint") {
            o.updateEndpoint = value();
        } else if (arg == "--update-pubkey") {
            o.updatePublicKey = value();
        } else if (arg == "--version") {
            std::printf("Kelvora %s\n", std::string(kelvora::core::config::kVersion).c_str());
            std::exit(0);
        } else if (arg == "--render-icon") {
            o.renderIcon = value();
        } else if (arg == "--out") {
            o.out = std::filesystem::path(value());
        } else if (isLinkOption(arg)) {
            o.link.emplace_back(arg, value());
        } else if (kelvora::app::MonitoringOptions::isOption(arg)) {
            o.monitoring.emplace_back(arg, kelvora::app::MonitoringOptions::takesValue(arg) ? value() : "");
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else {
            usage(stderr);
            fatal("unknown option " + arg);
        }
    }
    return o;
}

/// The service link options over the settings; an invalid value is fatal.
void applyLinkOptions(const Options& options, kelvora::core::config::LinkSettings& link) {
    for (const auto& [name, text] : options.link) {
        if (name == "--ca-file") {
            link.caFile = text;
            continue;
        }
        auto value = kelvora::core::config::parseSeconds(text);
        if (!value) {
            fatal(name + ": " + value.message());
        }
        if (name == "--upload-interval") {
            link.uploadInterval = *value;
        } else if (name == "--connect-timeout") {
            link.connectTimeout = *value;
        } else if (name == "--request-timeout") {
            link.requestTimeout = *value;
        } else {
            link.quitTimeout = *value;
        }
    }
}

/// --render-icon: one icon as a PNG file, then the process ends.
[[noreturn]] void renderIconFile(const Options& options) {
    if (!options.renderIcon || !options.out) {
        fatal("--render-icon and --out go together");
    }
    auto png = kelvora::tray::renderIconPng(*options.renderIcon);
    if (!png) {
        fatal("cannot render the tray icon: " + png.message());
    }
    std::FILE* file = std::fopen(options.out->c_str(), "wb");
    if (file == nullptr) {
        fatal("cannot write " + options.out->string());
    }
    const bool written = std::fwrite(png->data(), 1, png->size(), file) == png->size();
    if (std::fclose(file) != 0 || !written) {
        fatal("cannot write " + options.out->string());
    }
    std::exit(0);
}

/// The facility operations the GUI shell answers itself (docs/bridge.md) that the host serves too:
/// `app:version`, `updater:check`, `updater:install`. Null when `cmd` is none of them.
std::optional<kelvora::core::CommandResult> facilityCommand(kelvora::core::App& app, const std::string& cmd) {
    if (cmd == "app:version") {
        return kelvora::core::CommandResult(Json(std::string(kelvora::core::config::kVersion)));
    }
    if (cmd == "updater:check") {
        auto found = app.checkForUpdate();
        if (!found) {
            return kelvora::core::CommandResult(found.error());
        }
        if (!found->has_value()) {
            return kelvora::core::CommandResult(Json(nullptr));
        }
        const kelvora::updater::Release& release = **found;
        Json info;
        info["version"] = release.version.text();
        info["date"] = release.pubDate ? Json(*release.pubDate) : Json(nullptr);
        info["body"] = release.notes;
        return kelvora::core::CommandResult(info);
    }
    if (cmd == "updater:install") {
        auto installed = app.installUpdate();
        if (!installed) {
            return kelvora::core::CommandResult(installed.error());
        }
        return kelvora::core::CommandResult(Json(nullptr));
    }
    return std::nullopt;
}

bool isFacilityCommand(const std::string& cmd) {
    return cmd == "app:version" || cmd == "updater:check" || cmd == "updater:install";
}

/// Starts `executable` in place of this process with the same arguments and standard streams.
/// Returns only when that fails.
void execInto(const std::filesystem::path& executable, char** argv) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> args;
    std::string path = executable.string();
    args.push_back(path.data());
    for (char** a = argv + 1; *a != nullptr; ++a) {
        args.push_back(*a);
    }
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    kelvora::log::consoleError("Updater: cannot start " + path + ": " + std::strerror(errno));
}

void answer(const Json& id, const kelvora::core::CommandResult& result) {
    Json line;
    line["id"] = id;
    if (result) {
        line["ok"] = *result;
    } else {
        line["error"] = result.message();
    }
    HeadlessShell::writeProtocolLine(line);
}

}  // namespace

/// --install-browser-extension / --uninstall-browser-extension: registers the host installed beside
/// this program, then the process ends.
int installBrowserExtension(int argc, char** argv) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        fatal("cannot find this program's own path");
    }
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return kelvora::app::runInstallCommand(args, self.parent_path() / "kelvora-browser-host");
}

int main(int argc, char** argv) {
    if (argc >= 2 && (std::string_view(argv[1]) == "--install-browser-extension" ||
                      std::string_view(argv[1]) == "--uninstall-browser-extension")) {
        return installBrowserExtension(argc, argv);
    }
    Options options = parseOptions(argc, argv);
    if (options.renderIcon || options.out) {
        renderIconFile(options);
    }

    kelvora::core::config::Settings settings = kelvora::core::config::defaultSettings();
    if (options.origin) {
        settings.origin = *options.origin;
    }
    auto origin = kelvora::core::config::validateOrigin(settings.origin);
    if (!origin) {
        fatal(origin.message());
    }
    settings.origin = *origin;
    applyLinkOptions(options, settings.link);
    if (options.updateEndpoint) {
        settings.updateEndpoint = *options.updateEndpoint;
    }
    if (options.updatePublicKey) {
        settings.updatePublicKey = *options.updatePublicKey;
    }

    auto dataDir = kelvora::core::config::resolveDataDir(options.dataDir);
    if (!dataDir) {
        fatal(dataDir.message());
    }

    kelvora::app::MainLoop loop;
    HeadlessShell shell(loop);
    kelvora::platform::Platform platform =
        kelvora::platform::makeSystemPlatform(kelvora::core::config::kBundleIdentifier);
    // Input arrives as "input" protocol lines and, with a display, from the X server as well.
    kelvora::app::ScriptedInputSource input;
    auto monitoringOptions = kelvora::app::MonitoringOptions::resolve(options.monitoring);
    if (!monitoringOptions) {
        fatal(monitoringOptions.message());
    }
    kelvora::app::DesktopMonitoring monitoring(*monitoringOptions, platform, input);
    // Held in an optional so that a restart can end it in order before the new version starts.
    std::optional<kelvora::core::App> appHolder;
    appHolder.emplace(
        kelvora::core::Ports{shell, *platform.clock, *platform.credentials, *platform.permissions,
                             *platform.opener, *platform.icons, monitoring.input()},
        settings);
    kelvora::core::App& app = *appHolder;
    monitoring.attach(app);
    std::optional<std::filesystem::path> restartInto;

    loop.post([&] {
        if (auto started = app.start(*dataDir); !started) {
            fatal(started.message());
        }
    });

    InFlight asyncCalls;

    std::thread reader([&] {
        std::string text;
        while (std::getline(std::cin, text)) {
            const kelvora::app::ProtocolLine line = kelvora::app::parseProtocolLine(text);
            if (line.kind == kelvora::app::ProtocolLine::Kind::Blank ||
                kelvora::app::handleSimulationLine(line, app, loop, input)) {
                continue;
            }
            if (line.kind == kelvora::app::ProtocolLine::Kind::Invalid) {
                answer(Json(line.id), kelvora::common::Error{line.error});
                continue;
            }
            const Json id = Json(line.id);
            const std::string& cmd = line.command;
            if (cmd == "app:restart") {
                // No answer: the host ends in order and the installed version starts in its place,
                // on the same standard streams. Lines sent before its first `tray` line are lost.
                loop.post([&app, &loop, &restartInto] {
                    restartInto = app.prepareRestart();
                    loop.quit();
                });
                break;
            }
            if (isFacilityCommand(cmd)) {
                asyncCalls.begin();
                const bool posted = app.tasks().post([&app, &asyncCalls, id, cmd] {
                    answer(id, *facilityCommand(app, cmd));
                    asyncCalls.end();
                });
                if (!posted) {
                    answer(id, kelvora::common::Error{"the application is shutting down"});
                    asyncCalls.end();
                }
                continue;
            }
            auto run = [&app, id, cmd, args = line.args] { answer(id, app.commands().dispatch(cmd, args)); };
            if (app.commands().kindOf(cmd) == kelvora::core::CommandKind::Async) {
                asyncCalls.begin();
                const bool posted = app.tasks().post([run, &asyncCalls] {
                    run();
                    asyncCalls.end();
                });
                if (!posted) {
                    answer(id, kelvora::common::Error{"the application is shutting down"});
                    asyncCalls.end();
                }
            } else {
                loop.post(run);
            }
        }
        loop.quit();
    });

    loop.run();
    if (restartInto) {
        // The reader stopped reading at `app:restart`.
        reader.join();
        asyncCalls.waitIdle();
        const kelvora::updater::Installation installation =
            app.updater() != nullptr ? app.updater()->installation() : kelvora::updater::Installation{};
        monitoring.detach();
        appHolder.reset();
        execInto(*restartInto, argv);
        // The new version cannot start: the previous one goes back in place and starts again.
        if (kelvora::updater::rollBackInstall(installation)) {
            execInto(*restartInto, argv);
        }
        std::_Exit(1);
    }
    reader.join();
    asyncCalls.waitIdle();
    // The loops use the App: they end first.
    monitoring.detach();
    return 0;
}
