// kelvora-headless: the whole core without windows, driven by JSON lines on stdin/stdout.
// The protocol is documented in docs/headless.md.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadlessShell.h"
#include "app/MainLoop.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "core/ports/Clock.h"
#include "core/ports/Log.h"
#include "platform/PlatformFactory.h"

namespace {

using kelvora::app::HeadlessShell;
using Json = nlohmann::ordered_json;

struct Options {
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> origin;
};

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora-headless [--data-dir DIR] [--origin URL]\n"
        "  --data-dir DIR  application data folder (database DIR/auth_v2.db); default $KELVORA_DATA_DIR,\n"
        "                  else $XDG_DATA_HOME/ai.brantel.kelvora\n"
        "  --origin URL    service origin; default $KELVORA_ORIGIN, else the compiled-in origin\n"
        "Reads one JSON request per line on stdin ({\"id\":1,\"cmd\":\"greet\",\"args\":{...}}) and ends "
        "when\n"
        "stdin closes. See docs/headless.md.\n",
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
    Options options = parseOptions(argc, argv);

    kelvora::core::config::Settings settings = kelvora::core::config::defaultSettings();
    if (options.origin) {
        settings.origin = *options.origin;
    }
    auto origin = kelvora::core::config::validateOrigin(settings.origin);
    if (!origin) {
        fatal(origin.message());
    }
    settings.origin = *origin;

    auto dataDir = kelvora::core::config::resolveDataDir(options.dataDir);
    if (!dataDir) {
        fatal(dataDir.message());
    }

    kelvora::app::MainLoop loop;
    HeadlessShell shell(loop);
    kelvora::core::SystemClock clock;
    kelvora::platform::Platform platform = kelvora::platform::makeSystemPlatform();
    kelvora::core::App app({shell, clock, *platform.credentials, *platform.permissions, *platform.opener},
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
            if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
                !request["cmd"].is_string()) {
                answer(request.is_object() && request.contains("id") ? Json(request["id"]) : Json(nullptr),
                       kelvora::core::Error{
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
