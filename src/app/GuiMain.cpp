// kelvora: the desktop application. The core runs behind the desktop shell: the tray item here, and
// the interface's three windows in the interface process (the same program), which runs while a
// window is shown; the same core serves kelvora-headless.
#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/BrowserHostInstall.h"
#include "app/DesktopMonitoring.h"
#include "app/HostFacilities.h"
#include "app/HostOptions.h"
#include "app/ScriptedInputSource.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "core/InputCounting.h"
#include "core/TimerEngine.h"
#include "platform/PlatformFactory.h"
#include "ports/Clock.h"
#include "shell/DesktopShell.h"
#include "shell/InterfaceProcess.h"
#include "updater/Updater.h"

namespace {

namespace config = kelvora::core::config;

struct Options {
    kelvora::app::HostOptions host;
    bool automation = false;
    bool dev = false;
    /// --background: the main window stays hidden at start (the start at sign-in).
    bool background = false;
    /// --page-grace, over KELVORA_PAGE_GRACE: seconds a hidden window keeps its page.
    unsigned pageGraceSeconds = 60;
};

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora [OPTIONS]\n"
        "  --dev           load the interface from its development server on port 1420 ($KELVORA_DEV=1)\n"
        "  --automation    let WebDriver (WebKitWebDriver) drive the main window; for tests only\n"
        "  --background    start to the tray item only: the main window stays hidden until shown\n"
        "  --page-grace S  seconds a hidden window keeps its page before letting it go (KELVORA_PAGE_GRACE,\n"
        "                  default 60)\n",
        out);
    std::fputs(kelvora::app::HostOptions::usage(), out);
    std::fputs("One instance runs per data folder: a second start brings its main window forward and ends.\n",
               out);
}

/// A whole number of seconds (0 to a day); nullopt for anything else.
std::optional<unsigned> secondsValue(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(text);
    return value <= 86400 ? std::optional<unsigned>(static_cast<unsigned>(value)) : std::nullopt;
}

unsigned pageGrace(const std::string& text, const char* from) {
    const auto seconds = secondsValue(text);
    if (!seconds) {
        kelvora::app::exitWithError(std::string(from) + " takes whole seconds (0 to 86400), not \"" + text +
                                    "\"");
    }
    return *seconds;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    if (const char* dev = std::getenv("KELVORA_DEV"); dev != nullptr && std::string(dev) == "1") {
        o.dev = true;
    }
    if (const char* grace = std::getenv("KELVORA_PAGE_GRACE"); grace != nullptr && *grace != '\0') {
        o.pageGraceSeconds = pageGrace(grace, "KELVORA_PAGE_GRACE");
    }
    o.host.parse(
        argc, argv,
        [&o](const std::string& arg, const auto& value) {
            if (arg == "--automation") {
                o.automation = true;
            } else if (arg == "--dev") {
                o.dev = true;
            } else if (arg == "--background") {
                o.background = true;
            } else if (arg == "--page-grace") {
                o.pageGraceSeconds = pageGrace(value(), "--page-grace");
            } else {
                return false;
            }
            return true;
        },
        &usage);
    return o;
}

/// The clock of an app under automation: the boot clock, on which idle gaps are measured, can be
/// moved forward by "automation:pass-time", as if the machine had slept, so that a test reaches an
/// idle gap without waiting for it. Only with --automation; the wall clock is the system's.
class AutomationClock final : public kelvora::ports::Clock {
public:
    explicit AutomationClock(const kelvora::ports::Clock& system) : m_system(system) {}
    std::int64_t nowMs() const override { return m_system.nowMs(); }
    std::int64_t sinceBootMs() const override { return m_system.sinceBootMs() + m_passedMs.load(); }
    void pass(std::int64_t ms) { m_passedMs += ms; }

private:
    const kelvora::ports::Clock& m_system;
    std::atomic<std::int64_t> m_passedMs{0};
};

/// Everything the running application is made of, built once the toolkit is up.
struct Host {
    Options options;
    config::Settings settings;
    std::filesystem::path dataDir;
    std::vector<std::string> argv;

    kelvora::app::MonitoringOptions monitoringOptions;

    std::unique_ptr<kelvora::shell::DesktopShell> shell;
    std::optional<kelvora::platform::Platform> platform;
    // The desktop's global input comes through the monitoring's X11 listener; the scripted source
    // beside it has no writer in this host.
    kelvora::app::ScriptedInputSource input;
    std::unique_ptr<kelvora::app::DesktopMonitoring> monitoring;
    std::unique_ptr<AutomationClock> automationClock;  // with --automation only
    kelvora::ports::Clock* clock = nullptr;            // the one the core uses
    std::unique_ptr<kelvora::core::App> app;
    kelvora::app::InFlight asyncCalls;
    /// A termination signal came and its delivery is under way.
    bool terminating = false;
};

std::vector<kelvora::shell::WindowSettings> windowSettings(bool background) {
    std::vector<kelvora::shell::WindowSettings> settingsList;
    for (const auto& w : config::kWindows) {
        // In the background no window is shown at start; the tray item shows the main one.
        settingsList.push_back({std::string(w.label), std::string(w.path), std::string(w.title), w.width,
                                w.height, w.visibleAtStart && !background, w.centred, w.resizable,
                                w.minimizable, w.closable, w.minWidth, w.minHeight});
    }
    return settingsList;
}

/// Once a running timer has had no input for all but the last minute of an idle gap, the idle
/// window's page is made (hidden, and kept while the silence lasts), so that the window is drawn at
/// once when the gap is detected instead of waiting for the web engine to start. Checked with each
/// second's time update: no timer of its own.
void prepareForIdleGap(Host& host) {
    const auto& activity = host.app->state().inputActivity();
    if (!activity || !activity->is_tracking.load()) {
        return;
    }
    const std::int64_t silentMs = host.clock->sinceBootMs() - activity->last_input_boot_ms.load();
    constexpr auto kAhead = static_cast<std::int64_t>(kelvora::core::kIdleGapSeconds - 60) * 1000;
    if (silentMs >= kAhead) {
        host.shell->preparePage("idle");
    }
}

/// Quit is in the tray menu: when a panel opens it while screenshots wait for upload and no window
/// has a page (so the web engine is not running), the pending-uploads window's page is made ahead,
/// so that Quit shows it drawn at once. When Quit does not come, the page goes after the grace time.
void prepareForQuit(Host& host) {
    if (host.app && !host.shell->anyPage() && host.app->uploadsPending()) {
        host.shell->preparePage("quit");
    }
}

/// The windows shown at start appear once the core and the tray item are up: the interface process
/// starts after them (DesktopShell::showStartWindows).
gboolean showStartWindows(gpointer data) {
    static_cast<Host*>(data)->shell->showStartWindows();
    return G_SOURCE_REMOVE;
}

void dispatchCommand(Host& host, const std::string& cmd, const nlohmann::json& args,
                     kelvora::shell::Reply reply) {
    kelvora::core::App& app = *host.app;
    if (host.automationClock && cmd == "automation:pass-time") {
        const auto seconds = args.find("seconds");
        if (seconds == args.end() || !seconds->is_number_unsigned()) {
            reply(false, "automation:pass-time takes \"seconds\", a whole number");
            return;
        }
        host.automationClock->pass(seconds->get<std::int64_t>() * 1000);
        kelvora::log::console("Shell: automation moved the boot clock " + seconds->dump() + " s forward");
        reply(true, nullptr);
        return;
    }
    // What a desktop portal's question would be attached to now: a test compares it with the
    // compositor's or X server's view of the main window.
    if (host.automationClock && cmd == "automation:parent-window") {
        reply(true, host.shell->parentWindowHandle());
        return;
    }
    // The updater's operations may wait for a download: they run on the task pool like the
    // asynchronous commands.
    const bool updater = kelvora::app::isUpdaterCommand(cmd);
    auto run = [&app, cmd, args, updater, reply = std::move(reply)] {
        auto result = updater ? kelvora::app::updaterCommand(app, cmd) : app.commands().dispatch(cmd, args);
        if (result) {
            reply(true, *result);
        } else {
            if (updater) {
                // The interface reports it only to its console: the failure is kept in the app's output.
                kelvora::log::consoleError("Updater: " + cmd + " failed: " + result.message());
            }
            reply(false, result.message());
        }
    };
    if (updater || app.commands().kindOf(cmd) == kelvora::core::CommandKind::Async) {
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

/// SIGTERM and SIGINT: the running session ends now and the sessions get a few seconds to reach the
/// service, then the process ends (no pending-upload question: nobody is there to answer it). A
/// second signal ends it at once.
gboolean onTerminate(gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->terminating || !host->app) {
        kelvora::log::console("Engine: ending now on a second signal");
        host->shell->exit(0);
    }
    host->terminating = true;
    kelvora::log::console("Engine: ending on a signal");
    host->app->terminate();
    return G_SOURCE_CONTINUE;
}

/// app:restart, on the main thread: the running session ends, the loops stop, and the installed
/// program (after an update, the new version) starts in place of this process.
void restart(Host& host, const std::vector<std::string>& args) {
    // Never under a running timer: then the restart comes when it stops.
    if (!host.app->restartNowOrDefer([&host, args] { restart(host, args); })) {
        return;
    }
    kelvora::log::console("Engine: restarting");
    std::filesystem::path executable = host.app->prepareRestart();
    const kelvora::updater::Installation installation = host.app->updater() != nullptr
                                                            ? host.app->updater()->installation()
                                                            : kelvora::updater::Installation{};
    host.monitoring->detach();
    host.shell->removeTray();
    host.shell->endWindows();
    if (executable.empty()) {
        executable = "/proc/self/exe";
    }
    kelvora::app::restartInto(executable, installation, args);
}

void build(Host& host) {
    kelvora::shell::ShellConfig shellConfig;
    shellConfig.version = std::string(config::kVersion);
    shellConfig.serviceOrigin = host.settings.origin;
    shellConfig.devOrigin =
        host.options.dev ? "http://localhost:" + std::to_string(config::kDevServerPort) : "";
    shellConfig.automation = host.options.automation;
    shellConfig.appId = config::applicationIdFor(host.dataDir);
    shellConfig.trayId = std::string(config::kBundleIdentifier);
    shellConfig.trayTitle = std::string(config::kProductName);
    shellConfig.fallbackIconName = std::string(config::kBundleIdentifier);
    shellConfig.argv = host.argv;
    shellConfig.placementFile = host.dataDir / "windows";
    shellConfig.pageGraceSeconds = host.options.pageGraceSeconds;
    host.shell = std::make_unique<kelvora::shell::DesktopShell>(std::move(shellConfig));

    host.platform.emplace(kelvora::platform::makeSystemPlatform(
        config::applicationIdFor(host.dataDir), config::kBundleIdentifier,
        [shell = host.shell.get()] { return shell->parentWindowHandle(); }));
    kelvora::platform::Platform& platform = *host.platform;
    host.monitoring =
        std::make_unique<kelvora::app::DesktopMonitoring>(host.monitoringOptions, platform, host.input);
    kelvora::ports::Clock* clock = platform.clock.get();
    if (host.options.automation) {
        host.automationClock = std::make_unique<AutomationClock>(*platform.clock);
        clock = host.automationClock.get();
    }
    host.clock = clock;
    host.app = std::make_unique<kelvora::core::App>(
        kelvora::core::Ports{*host.shell, *clock, *platform.credentials, *platform.permissions,
                             *platform.opener, *platform.icons, host.monitoring->input(), *platform.notifier},
        host.settings);
    host.monitoring->attach(*host.app);

    host.shell->setCommandHandler(
        [&host](const std::string& /*label*/, const std::string& cmd, const nlohmann::json& args,
                kelvora::shell::Reply reply) { dispatchCommand(host, cmd, args, std::move(reply)); });
    host.shell->setTrayHandler([&host](const std::string& id) { host.app->onTrayMenu(id); });
    host.shell->setEventObserver([&host](std::string_view event) {
        if (event == "time-update") {
            prepareForIdleGap(host);
        }
    });
    host.shell->setTrayOpenedHandler([&host] { prepareForQuit(host); });
    host.shell->setRestartHandler([&host](const std::vector<std::string>& args) { restart(host, args); });
    host.shell->start(windowSettings(host.options.background));

    if (auto started = host.app->start(host.dataDir); !started) {
        host.shell->removeTray();
        kelvora::app::exitWithError(started.message());
    }
    kelvora::log::info("Shell: the core and the tray item are up");
    g_idle_add(&showStartWindows, &host);
    g_unix_signal_add(SIGTERM, &onTerminate, &host);
    g_unix_signal_add(SIGINT, &onTerminate, &host);
}

void onActivate(GApplication* application, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->shell) {
        host->shell->presentMain();  // a second start of the app
        return;
    }
    build(*host);
    g_application_hold(application);
}

}  // namespace

int main(int argc, char** argv) {
    kelvora::app::tuneAllocator();
    if (kelvora::shell::isInterfaceProcess(argc, argv)) {
        return kelvora::shell::runInterfaceProcess(argc, argv);
    }
    if (kelvora::app::isExtensionCommand(argc, argv)) {
        return kelvora::app::runExtensionCommand(argc, argv);
    }
    kelvora::app::startImageLibrary();
    Host host;
    host.options = parseOptions(argc, argv);
    host.argv.assign(argv, argv + argc);

    auto settings = host.options.host.settings();
    if (!settings) {
        kelvora::app::exitWithError(settings.message());
    }
    host.settings = *settings;
    auto monitoringOptions = host.options.host.resolveMonitoring();
    if (!monitoringOptions) {
        kelvora::app::exitWithError(monitoringOptions.message());
    }
    host.monitoringOptions = *monitoringOptions;
    auto dataDir = host.options.host.resolveDataDir();
    if (!dataDir) {
        kelvora::app::exitWithError(dataDir.message());
    }
    host.dataDir = *dataDir;
    GApplication* application =
        g_application_new(config::applicationIdFor(host.dataDir).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect_data(application, "activate", reinterpret_cast<GCallback>(&onActivate), &host, nullptr,
                          G_CONNECT_DEFAULT);
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(application, 1, programOnly);
    if (host.shell) {
        host.shell->removeTray();
    }
    std::fflush(stdout);
    std::_Exit(status);  // the core's threads run until the very end, as on every other way out
}
