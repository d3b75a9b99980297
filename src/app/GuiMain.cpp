// kelvora: the desktop application. The core runs behind the GTK/WebKitGTK shell, which shows the
// interface in its three windows and the tray item; the same core serves kelvora-headless.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ScriptedInputSource.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "core/TimerEngine.h"
#include "platform/PlatformFactory.h"
#include "ports/Clock.h"
#include "shell/GtkShell.h"

namespace {

namespace config = kelvora::core::config;

struct Options {
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> origin;
    bool automation = false;
    bool dev = false;
    /// Service link options (--upload-interval ...) with their values, applied over the environment.
    std::vector<std::pair<std::string, std::string>> link;
};

bool isLinkOption(const std::string& arg) {
    return arg == "--upload-interval" || arg == "--connect-timeout" || arg == "--request-timeout" ||
           arg == "--quit-timeout" || arg == "--ca-file";
}

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora [--data-dir DIR] [--origin URL] [--ca-file FILE] [--dev] [--automation]\n"
        "       kelvora --version\n"
        "  --data-dir DIR  application data folder (database DIR/auth_v2.db); default $KELVORA_DATA_DIR,\n"
        "                  else $XDG_DATA_HOME/ai.brantel.kelvora\n"
        "  --origin URL    service origin; default $KELVORA_ORIGIN, else the compiled-in origin\n"
        "  --dev           load the interface from its development server on port 1420 ($KELVORA_DEV=1)\n"
        "  --automation    let WebDriver (WebKitWebDriver) drive the main window; for tests only\n"
        "  --version       print the version and exit\n"
        "Service link (seconds, decimals allowed; environment variables in brackets):\n"
        "  --upload-interval S  time between upload passes (KELVORA_UPLOAD_INTERVAL, default 180)\n"
        "  --connect-timeout S  connect time-out per request (KELVORA_CONNECT_TIMEOUT, default 10)\n"
        "  --request-timeout S  time-out of a whole request (KELVORA_REQUEST_TIMEOUT, default 120)\n"
        "  --quit-timeout S     longest wait of upload_and_quit (KELVORA_QUIT_TIMEOUT, default 30)\n"
        "  --ca-file FILE       extra trusted CA certificates, PEM (KELVORA_CA_FILE)\n"
        "One instance runs per data folder: a second start brings its main window forward and ends.\n",
        out);
}

[[noreturn]] void fatal(const std::string& message) {
    kelvora::log::consoleError(message);
    std::fflush(stdout);
    std::_Exit(1);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    if (const char* dev = std::getenv("KELVORA_DEV"); dev != nullptr && std::string(dev) == "1") {
        o.dev = true;
    }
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
        } else if (arg == "--automation") {
            o.automation = true;
        } else if (arg == "--dev") {
            o.dev = true;
        } else if (arg == "--version" || arg == "-V") {
            std::printf("%s %s\n", std::string(config::kProductName).c_str(),
                        std::string(config::kVersion).c_str());
            std::exit(0);
        } else if (isLinkOption(arg)) {
            o.link.emplace_back(arg, value());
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
void applyLinkOptions(const Options& options, config::LinkSettings& link) {
    for (const auto& [name, text] : options.link) {
        if (name == "--ca-file") {
            link.caFile = text;
            continue;
        }
        auto value = config::parseSeconds(text);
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

/// The bus name that keeps one instance per data folder: the bundle identifier for the default
/// folder, a name derived from the folder otherwise (so that tests and a second profile can run
/// side by side without presenting each other's windows).
std::string applicationId(const std::filesystem::path& dataDir, const std::filesystem::path& defaultDir) {
    std::string id(config::kBundleIdentifier);
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(dataDir, ec);
    const auto canonicalDefault = std::filesystem::weakly_canonical(defaultDir, ec);
    if (canonical == canonicalDefault) {
        return id;
    }
    gchar* hash = g_compute_checksum_for_string(G_CHECKSUM_SHA256, canonical.c_str(), -1);
    id += ".p";
    id += std::string(hash).substr(0, 16);
    g_free(hash);
    return id;
}

/// Counts asynchronous commands in flight.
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

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

/// Everything the running application is made of, built once the toolkit is up.
struct Host {
    Options options;
    config::Settings settings;
    std::filesystem::path dataDir;
    std::vector<std::string> argv;

    std::unique_ptr<kelvora::shell::GtkShell> shell;
    std::optional<kelvora::platform::Platform> platform;
    // Input listener: none of its own yet; the monitoring wiring (X11 input listener, screen
    // capture, activity sampler) goes here, as in the headless host.
    kelvora::app::ScriptedInputSource input;
    std::unique_ptr<kelvora::core::App> app;
    InFlight asyncCalls;
};

std::vector<kelvora::shell::WindowSettings> windowSettings() {
    std::vector<kelvora::shell::WindowSettings> settingsList;
    for (const auto& w : config::kWindows) {
        settingsList.push_back({std::string(w.label), std::string(w.path), std::string(w.title), w.width,
                                w.height, w.visibleAtStart, w.centred, w.resizable, w.minimizable,
                                w.closable});
    }
    return settingsList;
}

void dispatchCommand(Host& host, const std::string& cmd, const nlohmann::json& args,
                     kelvora::shell::Reply reply) {
    kelvora::core::App& app = *host.app;
    auto run = [&app, cmd, args, reply = std::move(reply)] {
        auto result = app.commands().dispatch(cmd, args);
        if (result) {
            reply(true, *result);
        } else {
            reply(false, result.message());
        }
    };
    if (app.commands().kindOf(cmd) == kelvora::core::CommandKind::Async) {
        host.asyncCalls.begin();
        auto shared = std::make_shared<decltype(run)>(std::move(run));
        if (!app.tasks().post([shared, &host] {
                (*shared)();
                host.asyncCalls.end();
            })) {
            host.asyncCalls.end();  // the application is ending: the call goes unanswered
        }
    } else {
        run();  // synchronous commands run here, on the main thread
    }
}

/// SIGTERM and SIGINT: the running session ends now, then the process ends (no pending-upload
/// question: nobody is there to answer it).
gboolean onTerminate(gpointer data) {
    auto* host = static_cast<Host*>(data);
    kelvora::log::console("Engine: ending on a signal");
    if (host->app) {
        (void)host->app->engine().stop_timer_internal();
    }
    host->shell->exit(0);
}

void build(GtkApplication* gtkApp, Host& host) {
    kelvora::shell::ShellConfig shellConfig;
    shellConfig.version = std::string(config::kVersion);
    shellConfig.serviceOrigin = host.settings.origin;
    shellConfig.devOrigin =
        host.options.dev ? "http://localhost:" + std::to_string(config::kDevServerPort) : "";
    shellConfig.automation = host.options.automation;
    shellConfig.trayId = std::string(config::kBundleIdentifier);
    shellConfig.fallbackIconName = std::string(config::kBundleIdentifier);
    shellConfig.argv = host.argv;
    host.shell = std::make_unique<kelvora::shell::GtkShell>(gtkApp, std::move(shellConfig));

    host.platform.emplace(kelvora::platform::makeSystemPlatform(config::kBundleIdentifier));
    kelvora::platform::Platform& platform = *host.platform;
    host.app = std::make_unique<kelvora::core::App>(
        kelvora::core::Ports{*host.shell, *platform.clock, *platform.credentials, *platform.permissions,
                             *platform.opener, *platform.icons, host.input},
        host.settings);

    host.shell->setCommandHandler(
        [&host](const std::string& /*label*/, const std::string& cmd, const nlohmann::json& args,
                kelvora::shell::Reply reply) { dispatchCommand(host, cmd, args, std::move(reply)); });
    host.shell->setTrayHandler([&host](const std::string& id) { host.app->onTrayMenu(id); });
    host.shell->start(windowSettings());

    if (auto started = host.app->start(host.dataDir); !started) {
        host.shell->removeTrayFiles();
        fatal(started.message());
    }
    g_unix_signal_add(SIGTERM, &onTerminate, &host);
    g_unix_signal_add(SIGINT, &onTerminate, &host);
}

void onActivate(GtkApplication* gtkApp, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->shell) {
        host->shell->presentMain();  // a second start of the app
        return;
    }
    build(gtkApp, *host);
    g_application_hold(G_APPLICATION(gtkApp));
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    host.options = parseOptions(argc, argv);
    host.argv.assign(argv, argv + argc);

    host.settings = config::defaultSettings();
    if (host.options.origin) {
        host.settings.origin = *host.options.origin;
    }
    auto origin = config::validateOrigin(host.settings.origin);
    if (!origin) {
        fatal(origin.message());
    }
    host.settings.origin = *origin;
    applyLinkOptions(host.options, host.settings.link);

    auto dataDir = config::resolveDataDir(host.options.dataDir);
    if (!dataDir) {
        fatal(dataDir.message());
    }
    host.dataDir = *dataDir;
    std::filesystem::path defaultDir;
    {
        // The folder the app uses when nothing chooses another one.
        const char* saved = std::getenv("KELVORA_DATA_DIR");
        std::string keep = saved != nullptr ? saved : "";
        unsetenv("KELVORA_DATA_DIR");
        if (auto d = config::resolveDataDir(std::nullopt)) {
            defaultDir = *d;
        }
        if (saved != nullptr) {
            setenv("KELVORA_DATA_DIR", keep.c_str(), 1);
        }
    }

    GtkApplication* gtkApp =
        gtk_application_new(applicationId(host.dataDir, defaultDir).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect_data(gtkApp, "activate", reinterpret_cast<GCallback>(&onActivate), &host, nullptr,
                          G_CONNECT_DEFAULT);
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(gtkApp), 1, programOnly);
    if (host.shell) {
        host.shell->removeTrayFiles();
    }
    std::fflush(stdout);
    std::_Exit(status);  // the core's threads run until the very end, as on every other way out
}
