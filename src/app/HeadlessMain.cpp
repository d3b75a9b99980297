// kelvora-headless: the whole core without windows, driven by JSON lines on stdin/stdout.
// The protocol is documented in docs/headless.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/BrowserHostInstall.h"
#include "app/DesktopMonitoring.h"
#include "app/HeadlessNotifier.h"
#include "app/HeadlessShell.h"
#include "app/HeadlessSimulation.h"
#include "app/HostFacilities.h"
#include "app/HostOptions.h"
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

/// Written to by the termination-signal handler, read by the thread that acts on it.
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int /*signal*/) {
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}
using Json = nlohmann::ordered_json;

struct Options {
    kelvora::app::HostOptions host;
    std::optional<std::string> renderIcon;  ///< --render-icon TEXT
    std::optional<std::filesystem::path> out;
};

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora-headless [OPTIONS]\n"
        "       kelvora-headless --render-icon TEXT --out FILE.png\n"
        "Reads one JSON request per line on stdin ({\"id\":1,\"cmd\":\"greet\",\"args\":{...}}) and ends "
        "when\n"
        "stdin closes. See docs/headless.md.\n"
        "  --render-icon TEXT --out FILE.png  write the tray icon for TEXT as a PNG file and exit\n",
        out);
    std::fputs(kelvora::app::HostOptions::usage(), out);
    std::fputs(
        "In a desktop session (X11 or Wayland), input comes from it as well as from the input lines.\n", out);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    o.host.parse(
        argc, argv,
        [&o](const std::string& arg, const auto& value) {
            if (arg == "--render-icon") {
                o.renderIcon = value();
            } else if (arg == "--out") {
                o.out = std::filesystem::path(value());
            } else {
                return false;
            }
            return true;
        },
        &usage);
    return o;
}

/// --render-icon: one icon as a PNG file, then the process ends.
[[noreturn]] void renderIconFile(const Options& options) {
    if (!options.renderIcon || !options.out) {
        kelvora::app::exitWithError("--render-icon and --out go together");
    }
    auto png = kelvora::tray::renderIconPng(*options.renderIcon);
    if (!png) {
        kelvora::app::exitWithError("cannot render the tray icon: " + png.message());
    }
    std::FILE* file = std::fopen(options.out->c_str(), "wb");
    if (file == nullptr) {
        kelvora::app::exitWithError("cannot write " + options.out->string());
    }
    const bool written = std::fwrite(png->data(), 1, png->size(), file) == png->size();
    if (std::fclose(file) != 0 || !written) {
        kelvora::app::exitWithError("cannot write " + options.out->string());
    }
    std::exit(0);
}

/// The facility operations the GUI shell serves that this host serves too (docs/bridge.md).
bool isFacilityCommand(const std::string& cmd) {
    return cmd == "app:version" || kelvora::app::isUpdaterCommand(cmd);
}

kelvora::core::CommandResult facilityCommand(kelvora::core::App& app, const std::string& cmd) {
    if (cmd == "app:version") {
        return Json(std::string(kelvora::core::config::kVersion));
    }
    return kelvora::app::updaterCommand(app, cmd);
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

int main(int argc, char** argv) {
    if (kelvora::app::isExtensionCommand(argc, argv)) {
        return kelvora::app::runExtensionCommand(argc, argv);
    }
    kelvora::app::limitAllocatorArenas();
    kelvora::app::startImageLibrary();
    Options options = parseOptions(argc, argv);
    if (options.renderIcon || options.out) {
        renderIconFile(options);
    }

    // SIGTERM and SIGINT: the handler only writes a byte into a pipe; a thread of its own reads it
    // (below). No signal mask is changed, so the programs this host starts get none.
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        kelvora::app::exitWithError("cannot create a pipe for signals");
    }
    struct sigaction onSignal {};
    onSignal.sa_handler = &onTerminationSignal;
    sigemptyset(&onSignal.sa_mask);
    onSignal.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &onSignal, nullptr);
    sigaction(SIGINT, &onSignal, nullptr);

    auto settings = options.host.settings();
    if (!settings) {
        kelvora::app::exitWithError(settings.message());
    }
    auto dataDir = options.host.resolveDataDir();
    if (!dataDir) {
        kelvora::app::exitWithError(dataDir.message());
    }

    kelvora::app::MainLoop loop;
    HeadlessShell shell(loop);
    kelvora::platform::Platform platform = kelvora::platform::makeSystemPlatform(
        kelvora::core::config::applicationIdFor(*dataDir), kelvora::core::config::kBundleIdentifier);
    // Input arrives as "input" protocol lines and, with a display, from the X server as well.
    kelvora::app::ScriptedInputSource input;
    auto monitoringOptions = options.host.resolveMonitoring();
    if (!monitoringOptions) {
        kelvora::app::exitWithError(monitoringOptions.message());
    }
    kelvora::app::DesktopMonitoring monitoring(*monitoringOptions, platform, input);
    // Notifications are protocol lines: the host has no desktop of its own.
    kelvora::app::HeadlessNotifier notifier(loop);
    // Held in an optional so that a restart can end it in order before the new version starts.
    std::optional<kelvora::core::App> appHolder;
    appHolder.emplace(
        kelvora::core::Ports{shell, *platform.clock, *platform.credentials, *platform.permissions,
                             *platform.opener, *platform.icons, monitoring.input(), notifier},
        *settings);
    kelvora::core::App& app = *appHolder;
    monitoring.attach(app);
    std::optional<std::filesystem::path> restartInto;
    // A restart that waited for the end of the timer: the reader still reads.
    std::atomic<bool> restartDeferred{false};

    loop.post([&] {
        if (auto started = app.start(*dataDir); !started) {
            kelvora::app::exitWithError(started.message());
        }
    });

    // A termination signal (log-out): the running session ends and the sessions get a few seconds to
    // reach the service, then the host ends; a second signal ends it at once.
    std::thread([&app, &loop] {
        char byte = 0;
        if (::read(g_signalPipe[0], &byte, 1) != 1) {
            return;
        }
        kelvora::log::console("Engine: ending on a signal");
        loop.post([&app] { app.terminate(); });
        if (::read(g_signalPipe[0], &byte, 1) == 1) {
            kelvora::log::console("Engine: ending now on a second signal");
            std::fflush(stdout);
            std::_Exit(0);
        }
    }).detach();

    kelvora::app::InFlight asyncCalls;

    std::thread reader([&] {
        std::string text;
        while (std::getline(std::cin, text)) {
            const kelvora::app::ProtocolLine line = kelvora::app::parseProtocolLine(text);
            if (line.kind == kelvora::app::ProtocolLine::Kind::Blank ||
                kelvora::app::handleSimulationLine(line, app, loop, input, notifier)) {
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
                // While a timer runs the restart waits for its end and the host goes on reading.
                std::promise<bool> now;
                std::future<bool> decided = now.get_future();
                loop.post([&app, &loop, &restartInto, &restartDeferred, &now] {
                    const bool goAhead = app.restartNowOrDefer([&app, &loop, &restartInto, &restartDeferred] {
                        restartDeferred = true;
                        restartInto = app.prepareRestart();
                        loop.quit();
                    });
                    if (goAhead) {
                        restartInto = app.prepareRestart();
                        loop.quit();
                    }
                    now.set_value(goAhead);
                });
                if (decided.get()) {
                    break;
                }
                continue;
            }
            if (isFacilityCommand(cmd)) {
                asyncCalls.begin();
                const bool posted = app.tasks().post([&app, &asyncCalls, id, cmd] {
                    answer(id, facilityCommand(app, cmd));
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
    // An update check or download still running would hold the answers waited for below (a stalled
    // release server, for as long as a download may take): it ends now.
    if (app.updater() != nullptr) {
        app.updater()->cancel();
    }
    if (restartInto && restartDeferred) {
        // The reader is still waiting for input: the new program replaces this process, reader
        // and all, without the App being torn down under it (as the desktop app restarts).
        asyncCalls.waitIdle();
        const kelvora::updater::Installation installation =
            app.updater() != nullptr ? app.updater()->installation() : kelvora::updater::Installation{};
        monitoring.detach();
        kelvora::app::restartInto(*restartInto, installation,
                                  std::vector<std::string>(argv + 1, argv + argc));
    }
    if (restartInto) {
        // The reader stopped reading at `app:restart`.
        reader.join();
        asyncCalls.waitIdle();
        const kelvora::updater::Installation installation =
            app.updater() != nullptr ? app.updater()->installation() : kelvora::updater::Installation{};
        monitoring.detach();
        appHolder.reset();
        kelvora::app::restartInto(*restartInto, installation,
                                  std::vector<std::string>(argv + 1, argv + argc));
    }
    reader.join();
    asyncCalls.waitIdle();
    // The loops use the App: they end first.
    monitoring.detach();
    return 0;
}
