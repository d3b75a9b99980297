#include "core/IdleHandling.h"

#include <limits>
#include <string>

#include "common/Log.h"
#include "core/App.h"
#include "core/InputCounting.h"
#include "core/TimerEngine.h"
#include "store/Sessions.h"

namespace kelvora::core {
namespace {

constexpr const char* kIdleWindow = "idle";

std::optional<std::uint64_t> asSeconds(const nlohmann::ordered_json& payload) {
    if (payload.is_number_unsigned()) {
        return payload.get<std::uint64_t>();
    }
    if (payload.is_number_integer() && payload.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(payload.get<std::int64_t>());
    }
    return std::nullopt;
}

/// The project of the running work session, if one runs.
std::optional<std::string> runningProject(App& app) {
    auto conn = app.openDb();
    if (!conn) {
        return std::nullopt;
    }
    auto running = store::get_global_active_session(*conn);
    if (!running || !running->has_value() || (*running)->projectType == store::kTypeBreak) {
        return std::nullopt;
    }
    return (*running)->projectId;
}

}  // namespace

void start_idle_check(App& app) {
    std::shared_ptr<InputActivity> activity = app.state().inputActivity();
    auto started = app.ports().input.start([&app, activity](const InputEvent& event) {
        const std::int64_t now = app.ports().clock.nowSeconds();
        const auto gap = onInputEvent(*activity, event, now > 0 ? static_cast<std::uint64_t>(now) : 0,
                                      app.ports().clock.sinceBootMs());
        if (gap) {
            app.ports().shell.runOnMain([&app, seconds = *gap] {
                app.emit("internal:idle_gap_detected", seconds);
                onIdleGapDetected(app, seconds);
            });
        }
    });
    if (!started) {
        log::consoleError("Engine: input listener not started: " + started.message());
    }
}

void onIdleGapDetected(App& app, const nlohmann::ordered_json& payload) {
    const std::string raw = payload.dump();
    log::info("Engine: internal:idle_gap_detected received with payload: " + raw);
    const std::optional<std::uint64_t> seconds = asSeconds(payload);
    if (!seconds) {
        log::error("Engine: ERR: Failed to decode idle duration from payload: " + raw);
        return;
    }
    log::info("Engine: Decoded idle duration: " + std::to_string(*seconds) + "s");
    // The gap belongs to the session it interrupted: the idle window names that project and the
    // answer is recorded on it, whatever project is current by then.
    app.state().setIdleGap(*seconds, runningProject(app));
    (void)app.engine().stop_timer_internal();

    app.ports().shell.runOnMain([&app, idle = *seconds] {
        Shell& shell = app.ports().shell;
        if (!shell.hasWindow(kIdleWindow)) {
            log::error("Engine: ERR: idle window not found!");
            return;
        }
        log::info("Engine: Showing idle window and emitting idle_ended");
        (void)shell.window(kIdleWindow, WindowAction::Show);
        (void)shell.window(kIdleWindow, WindowAction::Unminimize);
        (void)shell.window(kIdleWindow, WindowAction::Focus);
        app.emit("idle_ended", idle);
    });
}

Result<void> process_idle_choice(App& app, std::uint64_t idleSeconds, bool keep, bool resume) {
    std::optional<std::string> projectId;
    {
        auto db = app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        store::Connection& conn = db->conn;
        const std::optional<store::User>& user = db->user;
        if (user) {
            projectId = user->currentProjectId;
            if (projectId) {
                if (auto interrupted = app.state().idleProject()) {
                    projectId = interrupted;
                }
            }
        }
        if (projectId) {
            const std::int64_t idle = clampToInt64(idleSeconds);
            if (auto adjusted = store::adjust_latest_session_idle(conn, *projectId, idle, keep ? 0 : idle);
                !adjusted) {
                return adjusted.error();
            }
        }
    }
    if (projectId) {
        app.state().setIdleTime(std::nullopt);
        if (resume) {
            if (auto started = app.engine().start_timer_internal(); !started) {
                return started.error();
            }
        }
    }
    Shell& shell = app.ports().shell;
    if (shell.hasWindow(kIdleWindow)) {
        log::info("Engine: Hiding idle window after choice");
        (void)shell.window(kIdleWindow, WindowAction::Hide);
    }
    return success();
}

}  // namespace kelvora::core

namespace kelvora::core {

Result<nlohmann::ordered_json> idle_project(App& app) {
    auto db = app.openDbWithUser();
    if (!db) {
        return db.error();
    }
    if (!db->user) {
        return nlohmann::ordered_json(nullptr);
    }
    std::optional<std::string> id = app.state().idleProject();
    if (!id) {
        id = db->user->currentProjectId;
    }
    if (!id) {
        return nlohmann::ordered_json(nullptr);
    }
    nlohmann::ordered_json out{{"id", *id}, {"name", nullptr}};
    for (const auto& p : db->user->projects) {
        if (p.id == *id) {
            out["name"] = p.name;
            break;
        }
    }
    return out;
}

}  // namespace kelvora::core
