// kelvora-headless: the whole core without windows, driven by JSON lines on stdin/stdout.
// The protocol is documented in docs/headless.md.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/BrowserHostInstall.h"
#include "app/HeadlessShell.h"
#include "app/HeadlessSimulation.h"
#include "app/MainLoop.h"
#include "app/ScriptedInputSource.h"
#include "app/TrayIconPainter.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "platform/PlatformFactory.h"
#include "ports/Clock.h"
#include "tray/TrayIconRenderer.h"

namespace {

using kelvora::app::HeadlessShell;
using Json = nlohmann::ordered_json;

struct Options {
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> origin;
    std::optional<std::string> renderIcon;  ///< --render-icon TEXT
    std::optional<std::filesystem::path> out;
    /// Service link options (--upload-interval ...) with their values, applied over the environment.
    std::vector<std::pair<std::string, std::string>> link;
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
        "  --ca-file FILE       extra trusted CA certificates, PEM (KELVORA_CA_FILE)\n",
        out);
}

[[noreturn]] void fatal(const std::string& message) {
    kelvora::log::consoleError(message);
    std::fflush(stdout);
    std::_Exit(1);
}

/// Counts asynchronous calls in flight so that the host can wait for them before it ends.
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
        } else if (arg == "--render-icon") {
            o.renderIcon = value();
        } else if (arg == "--out") {
            o.out = std::filesystem::path(value());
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

    auto dataDir = kelvora::core::config::resolveDataDir(options.dataDir);
    if (!dataDir) {
        fatal(dataDir.message());
    }

    kelvora::app::MainLoop loop;
    HeadlessShell shell(loop);
    kelvora::ports::SystemClock clock;
    kelvora::platform::Platform platform =
        kelvora::platform::makeSystemPlatform(kelvora::core::config::kBundleIdentifier);
    kelvora::app::TrayIconPainter icons;
    // No input listener of its own yet: input arrives as "input" protocol lines.
    kelvora::app::ScriptedInputSource input;
    kelvora::core::App app(
        {shell, clock, *platform.credentials, *platform.permissions, *platform.opener, icons, input},
        settings);

    loop.post([&] {
        if (auto started = app.start(*dataDir); !started) {
            fatal(started.message());
        }
    });

    InFlight asyncCalls;

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
            if (kelvora::app::handleSimulationLine(request, app, loop, input)) {
                continue;
            }
            if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
                !request["cmd"].is_string()) {
                answer(request.is_object() && request.contains("id") ? Json(request["id"]) : Json(nullptr),
                       kelvora::common::Error{
                           "invalid request: expected {\"id\": ..., \"cmd\": \"name\", \"args\": {...}}"});
                continue;
            }
            Json id = request.contains("id") ? Json(request["id"]) : Json(nullptr);
            std::string cmd = request["cmd"].get<std::string>();
            nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
            auto run = [&app, id, cmd, args] { answer(id, app.commands().dispatch(cmd, args)); };
            if (app.commands().kindOf(cmd) == kelvora::core::CommandKind::Async) {
                asyncCalls.begin();
                std::thread([run, &asyncCalls] {
                    run();
                    asyncCalls.end();
                }).detach();
            } else {
                loop.post(run);
            }
        }
        loop.quit();
    });

    loop.run();
    reader.join();
    asyncCalls.waitIdle();
    return 0;
}
