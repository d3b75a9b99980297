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
constexpr const char* kIdleWaiting = "The idle window is waiting for your answer.";

/// Minutes of a gap as the idle window words them.
std::string minutesText(std::uint64_t seconds) {
    const std::uint64_t minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

/// Main thread, a moment after the idle window asked for the focus: where the desktop kept the focus
/// elsewhere (focus-stealing prevention) the window may sit unseen behind others, so the tray item
/// asks for attention and a notification says that the window waits, until the gap is answered.
void remindOfUnseenIdleWindow(App& app, std::uint64_t gap) {
    Shell& shell = app.ports().shell;
    if (app.state().idleTime() != gap || !shell.windowVisible(kIdleWindow) ||
        shell.windowFocused(kIdleWindow)) {
        return;
    }
    log::info("Engine: the idle window did not get the focus; reminding through the tray and a notification");
    app.tray().setAttention(kIdleWaiting);
    Notification note;
    note.title = "You were idle for " + minutesText(gap);
    note.body = std::string(kIdleWaiting) + " The timer is stopped until you answer.";
    note.actions.push_back({"answer", "Answer"});
    note.tag = "idle";
    app.ports().notifier.notify(note, [&app](const std::string& action) {
        if (action == "answer" || action == "default") {
            Shell& windows = app.ports().shell;
            (void)windows.window(kIdleWindow, WindowAction::Show);
            (void)windows.window(kIdleWindow, WindowAction::Unminimize);
            (void)windows.window(kIdleWindow, WindowAction::Focus);
        }
    });
}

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
        app.tasks().postAfter(kIdleFocusCheckDelay, [&app, idle] {
            app.ports().shell.runOnMain([&app, idle] { remindOfUnseenIdleWindow(app, idle); });
        });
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
        app.tray().setAttention("");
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
