#include "core/TimerEngine.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/LocalTime.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/LimitWarnings.h"
#include "store/Accounts.h"
#include "store/Sessions.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUnknownTime = "--:--:--";
/// A work session is split once it has run this long (ten minutes).
constexpr std::int64_t kSplitAfterMs = 600'000;

const store::Project* findProject(const store::User& user, const std::string& id) {
    for (const auto& p : user.projects) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

bool isWork(const std::string& type) {
    return type == store::kTypeProject || type == store::kTypeService;
}

/// Hours worked on `project` this week: the service's figure from the last fetch of the project list,
/// plus what was tracked here since that fetch (the figure cannot hold it yet). Time before the fetch
/// is the figure's, so nothing counts twice; a figure fetched in an earlier week counts as 0 and the
/// local time from this week's start is added. Without a known fetch time, the figure alone.
Result<double> hoursThisWeek(store::Connection& conn, const store::Project& project, std::int64_t nowMs) {
    double base = project.totalHoursThisWeek.value_or(0.0);
    auto fetched = store::get_project_list_fetched_at(conn);
    if (!fetched) {
        return fetched.error();
    }
    if (!*fetched) {
        return base;
    }
    std::int64_t since = **fetched;
    if (const std::int64_t weekStart = localWeekStartMs(nowMs); since < weekStart) {
        base = 0.0;
        since = weekStart;
    }
    auto tracked = store::get_tracked_seconds_since(conn, project.id, since);
    if (!tracked) {
        return tracked.error();
    }
    return base + static_cast<double>(*tracked) / 3600.0;
}

/// How much of its limits `project` has used at `nowMs`: today's seconds (`todaySeconds` when the
/// caller has read them already, else read only for a daily limit) and, for a weekly limit,
/// hoursThisWeek. With `stopAtDaily`, the week is not read once the daily limit is reached.
Result<LimitUse> limitUse(store::Connection& conn, const store::Project& project, std::int64_t nowMs,
                          std::optional<std::int64_t> todaySeconds, bool stopAtDaily) {
    LimitUse use;
    if (todaySeconds) {
        use.todaySeconds = *todaySeconds;
    } else if (project.dailyLimitHours) {
        auto today = store::get_today_total_time(conn, project.id);
        if (!today) {
            return today.error();
        }
        use.todaySeconds = *today;
    }
    if (stopAtDaily && project.dailyLimitHours &&
        static_cast<double>(use.todaySeconds) / 3600.0 >= *project.dailyLimitHours) {
        return use;
    }
    if (project.weeklyLimitHours) {
        auto week = hoursThisWeek(conn, project, nowMs);
        if (!week) {
            return week.error();
        }
        use.weekHours = *week;
    }
    return use;
}

/// The limit message when `project` may not track more: its daily limit against today's seconds,
/// then its weekly limit against hoursThisWeek.
Result<std::optional<std::string>> reachedLimit(store::Connection& conn, const store::Project& project,
                                                std::int64_t nowMs) {
    auto use = limitUse(conn, project, nowMs, std::nullopt, true);
    if (!use) {
        return use.error();
    }
    return limitReachedText(project, *use);
}

/// Whole seconds since the epoch for the input record. The timer cannot run on a clock before the
/// epoch: every stored instant would be meaningless, so this is treated as a broken machine.
std::uint64_t epochSecondsAtStart(const Clock& clock) {
    const std::int64_t now = clock.nowSeconds();
    if (now < 0) {
        log::consoleError("Engine: the system clock is before the Unix epoch; cannot start the timer");
        std::abort();
    }
    return static_cast<std::uint64_t>(now);
}

/// Whether a session that started at `startMs` must be split at `nowMs`: after ten minutes, or when
/// the local hour or date has changed since its start. A start whose local date cannot be represented
/// counts as now.
bool needsSplit(std::int64_t startMs, std::int64_t nowMs) {
    if (nowMs - startMs >= kSplitAfterMs) {
        return true;
    }
    const std::optional<LocalDateHour> now = localDateHour(nowMs);
    std::optional<LocalDateHour> start = localDateHour(startMs);
    if (!start) {
        start = now;
    }
    if (!start || !now) {
        return false;
    }
    return start->hour != now->hour || !start->sameDate(*now);
}

std::int64_t saturatingMinutesToSeconds(std::int64_t minutes) {
    if (minutes <= 0) {
        return 0;
    }
    if (minutes > std::numeric_limits<std::int64_t>::max() / 60) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return minutes * 60;
}

}  // namespace

TimerEngine::TimerEngine(App& app) : m_app(app) {}

TimerEngine::~TimerEngine() {
    if (m_loop.joinable()) {
        m_loop.request_stop();
        m_loopCv.notify_all();
        m_loop.join();
    }
}

void TimerEngine::setMonitoringHooks(MonitoringHooks hooks) {
    m_hooks = std::move(hooks);
}

TimerEngine::Lock TimerEngine::lock() {
    return m_app.state().lockEngine();
}

Result<void> TimerEngine::start_timer_internal() {
    auto started = start_timer_reporting();
    if (!started) {
        return started.error();
    }
    return success();
}

Result<TimerEngine::Started> TimerEngine::start_timer_reporting() {
    auto guard = lock();
    return startLocked(guard);
}

Result<TimerEngine::Started> TimerEngine::startLocked(const Lock& /*lock*/) {
    std::string email;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        store::Connection& conn = db->conn;
        if (!db->user || !db->user->currentProjectId) {
            return Started::Nothing;
        }
        const store::User& u = *db->user;
        const std::string& projectId = *u.currentProjectId;
        auto running = store::get_global_active_session(conn);
        if (!running) {
            return running.error();
        }
        if (running->has_value() && isWork((*running)->projectType) && (*running)->projectId == projectId) {
            return Started::AlreadyRunning;
        }
        // A project missing from the list (not received from the service) starts without checks.
        if (const store::Project* project = findProject(u, projectId)) {
            auto limit = reachedLimit(conn, *project, m_app.ports().clock.nowMs());
            if (!limit) {
                return limit.error();
            }
            if (*limit) {
                return Error{**limit};
            }
        }
        // A running break ends where the work starts: one timer runs at a time.
        if (running->has_value()) {
            if (auto stopped = store::stop_all_active_sessions(conn); !stopped) {
                return stopped.error();
            }
        }
        if (auto started = store::start_session(conn, projectId, store::kTypeProject, 0, std::nullopt);
            !started) {
            return started.error();
        }
        email = u.email;
    }
    m_app.update_tray(true, email);

    // The start's instant and zeroed counters are in place before a listener can see tracking on
    // (startTracking switches it on last).
    const auto& activity = m_app.state().inputActivity();
    activity->startTracking(epochSecondsAtStart(m_app.ports().clock), m_app.ports().clock.sinceBootMs());

    if (m_hooks.startCaptureLoop) {
        m_hooks.startCaptureLoop(activity);
    }
    if (m_hooks.startActivityLoop) {
        m_hooks.startActivityLoop(activity);
    }
    m_app.emit("timer-active", true);
    return Started::Yes;
}

Result<void> TimerEngine::stop_timer_internal() {
    auto guard = lock();
    return stopLocked(guard);
}

Result<void> TimerEngine::stopLocked(const Lock& lock) {
    std::string email;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        if (!db->user) {
            return success();
        }
        if (auto stopped = store::stop_all_active_sessions(db->conn); !stopped) {
            return stopped.error();
        }
        email = db->user->email;
    }
    stoppedLocked(lock, email);
    return success();
}

void TimerEngine::stoppedLocked(const Lock& /*lock*/, const std::string& email) {
    m_app.update_tray(true, email);
    m_app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    m_app.emit("timer-active", false);
}

void TimerEngine::trackingEnded(const Lock& /*lock*/) {
    m_app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    m_app.emit("timer-active", false);
}

Result<void> TimerEngine::set_current_project(const std::string& projectId) {
    auto guard = lock();
    std::string email;
    bool switching = false;
    bool signedIn = false;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        auto running = store::get_global_active_session(db->conn);
        if (!running) {
            return running.error();
        }
        if (auto written = store::set_current_project_id(db->conn, projectId); !written) {
            return written.error();
        }
        switching =
            running->has_value() && isWork((*running)->projectType) && (*running)->projectId != projectId;
        signedIn = db->user.has_value();
        email = signedIn ? db->user->email : std::string();
        if (switching) {
            if (auto stopped = store::stop_all_active_sessions(db->conn); !stopped) {
                return stopped.error();
            }
        }
    }
    if (!switching) {
        // The menu names the current project and enables Start by it: it follows every choice.
        if (signedIn) {
            m_app.update_tray(true, email);
        }
        return success();
    }
    auto started = startLocked(guard);
    if (started && *started == Started::Yes) {
        return success();
    }
    // The old session is closed and nothing new runs (a refusal, or a project that starts
    // nothing): the timer is stopped everywhere.
    stoppedLocked(guard, email);
    if (!started) {
        return started.error();
    }
    return success();
}

Result<void> TimerEngine::start_break(const std::string& policyId, std::int64_t durationMinutes,
                                      const std::string& targetName) {
    auto guard = lock();
    std::string email;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        store::Connection& conn = db->conn;
        if (!db->user) {
            return success();
        }
        auto running = store::get_global_active_session(conn);
        if (!running) {
            return running.error();
        }
        // The work the break interrupts (a break taken during a break keeps the first one's).
        std::optional<std::string> from = db->user->currentProjectId;
        if (running->has_value() && isWork((*running)->projectType)) {
            from = (*running)->projectId;
        } else if (running->has_value()) {
            from = m_breakFrom;
        }
        if (auto stopped = store::stop_all_active_sessions(conn); !stopped) {
            return stopped.error();
        }
        m_breakFrom = from;
        if (auto started =
                store::start_session(conn, policyId, store::kTypeBreak, durationMinutes, targetName);
            !started) {
            return started.error();
        }
        email = db->user->email;
    }
    m_app.update_tray(true, email);
    m_app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    m_app.emit("timer-active", true);
    return success();
}

/// What one tick pass has found and decided so far.
struct TimerEngine::TickPass {
    Json payload = Json{{"time", kUnknownTime},
                        {"projectType", store::kTypeProject},
                        {"projectId", ""},
                        {"targetName", nullptr}};
    /// The engine's own connection (tickConnection), while the pass holds the engine lock.
    store::Connection* conn = nullptr;
    /// A read or write of this pass failed: the connection is opened afresh for the next one.
    bool storeFailed = false;
    /// The heartbeat was due: whether it was stored, and SQLite's text when it was not.
    std::optional<bool> heartbeatStored;
    std::string heartbeatError;
    std::optional<store::User> user;
    std::optional<store::Session> running;
    std::optional<std::int64_t> heartbeatRow;
    /// What the tray item shows for this pass.
    TrayLook tray;
    /// The timer stopped in this pass: "timer-active" false and a tray rebuild.
    bool stopped = false;
    /// A break reached its planned end in this pass; the project it was taken from, if known.
    bool breakOver = false;
    std::optional<std::string> resumeProject;
    std::optional<std::string> limitMessage;
    /// Warnings before the project's limits that are due in this pass.
    std::vector<Notification> warnings;
};

void TimerEngine::tick() {
    TickPass pass;
    {
        auto guard = lock();
        readState(pass);
        enforce(pass);
        heartbeat(pass);
        publishState(pass);
    }
    publishTime(pass);
}

store::Connection* TimerEngine::tickConnection() {
    auto pathLock = m_app.state().lockDbPath();
    const std::uint64_t changes = m_app.state().dbPathChanges(pathLock);
    if (m_tickDb && m_tickDbChanges == changes) {
        return &*m_tickDb;
    }
    m_tickDb.reset();
    auto conn = m_app.openDbLocked(pathLock);
    if (!conn) {
        return nullptr;
    }
    m_tickDb.emplace(std::move(conn).value());
    m_tickDbChanges = changes;
    return &*m_tickDb;
}

void TimerEngine::readState(TickPass& pass) {
    pass.conn = tickConnection();
    if (pass.conn == nullptr) {
        return;
    }
    auto user = store::get_user_profile(*pass.conn);
    pass.storeFailed = !user;
    if (!user || !user->has_value()) {
        return;
    }
    pass.user = std::move(**user);
    pass.tray.state = TrayState::Stopped;
    if (!pass.user->currentProjectId) {
        pass.payload["time"] = formatDuration(0);
        return;
    }
    const std::string& projectId = *pass.user->currentProjectId;
    pass.payload["projectId"] = projectId;
    const store::Project* current = findProject(*pass.user, projectId);
    pass.tray.subject = current != nullptr ? current->name : projectId;
    auto running = store::get_global_active_session(*pass.conn);
    if (!running || !running->has_value()) {
        auto today = store::get_today_total_time(*pass.conn, projectId);
        if (today) {
            pass.payload["time"] = formatDuration(*today);
        }
        pass.storeFailed = !running || !today;
        return;
    }
    pass.running = std::move(**running);
    if (pass.running->projectType == store::kTypeBreak) {
        pass.tray.state = TrayState::OnBreak;
        pass.tray.subject = pass.running->targetName.value_or("");
    } else {
        pass.tray.state = TrayState::Running;
    }
    pass.payload["projectType"] = pass.running->projectType;
    pass.payload["projectId"] = pass.running->projectId;
    if (pass.running->targetName) {
        pass.payload["targetName"] = *pass.running->targetName;
    }
    pass.heartbeatRow = pass.running->id;
}

void TimerEngine::enforce(TickPass& pass) {
    if (!pass.running) {
        return;
    }
    InputActivity& activity = *m_app.state().inputActivity();
    store::Connection& conn = *pass.conn;
    const store::Session& session = *pass.running;
    const std::string& projectId = *pass.user->currentProjectId;
    const std::int64_t now = m_app.ports().clock.nowMs();
    const std::int64_t elapsedMs = now - session.startTime;

    if (isWork(session.projectType) && needsSplit(session.startTime, now)) {
        const bool split = store::split_session(conn, projectId, session.projectId).ok();
        activity.keyboard_events.store(0);
        activity.mouse_events.store(0);
        auto fresh = store::get_global_active_session(conn);
        pass.heartbeatRow = fresh && fresh->has_value() ? (*fresh)->id : std::nullopt;
        pass.storeFailed = !split || !fresh;
    }

    if (session.projectType == store::kTypeBreak) {
        const std::int64_t planned = saturatingMinutesToSeconds(session.durationMinutes);
        const std::int64_t elapsed = elapsedMs > 0 ? elapsedMs / 1000 : 0;
        pass.payload["time"] = formatDuration(planned > elapsed ? planned - elapsed : 0);
        if (elapsed >= planned) {
            (void)store::stop_all_active_sessions(conn);
            pass.stopped = true;
            pass.breakOver = true;
            pass.resumeProject = std::exchange(m_breakFrom, std::nullopt);
        }
    } else if (auto today = store::get_today_total_time(conn, projectId)) {
        pass.payload["time"] = formatDuration(*today);
        const store::Project* project = findProject(*pass.user, projectId);
        std::optional<std::string> limit;
        if (project) {
            auto use = limitUse(conn, *project, now, *today, false);
            pass.storeFailed = pass.storeFailed || !use;
            if (use) {
                limit = limitReachedText(*project, *use);
                pass.warnings = m_limitWarnings.due(conn, *project, *use, now);
            }
        }
        if (limit) {
            (void)store::stop_all_active_sessions(conn);
            activity.is_tracking.store(false, std::memory_order_release);
            pass.stopped = true;
            pass.limitMessage = *limit;
        }
    } else {
        pass.storeFailed = true;
    }
}

void TimerEngine::heartbeat(TickPass& pass) {
    if (!pass.heartbeatRow || !pass.conn) {
        return;
    }
    // After a stop in this pass it only moves the stopped row's end time to now.
    const InputActivity& activity = *m_app.state().inputActivity();
    auto stored = store::update_session_heartbeat(*pass.conn, *pass.heartbeatRow,
                                                  static_cast<std::int64_t>(activity.keyboard_events.load()),
                                                  static_cast<std::int64_t>(activity.mouse_events.load()));
    pass.heartbeatStored = stored.ok();
    if (!stored) {
        pass.storeFailed = true;
        pass.heartbeatError = stored.message();
    }
}

void TimerEngine::tellWhenNotSaved(const TickPass& pass) {
    if (!pass.heartbeatStored) {
        return;
    }
    if (*pass.heartbeatStored) {
        if (std::exchange(m_toldDiskFull, false)) {
            log::info("Engine: the running session is saved again");
        }
        return;
    }
    // SQLite's text for a write that found no room on the disk. Other failures (a lock held for
    // longer than the busy time-out) pass by themselves and are only logged.
    if (pass.heartbeatError.find("disk is full") == std::string::npos) {
        log::warn("Engine: heartbeat not stored: " + pass.heartbeatError);
        return;
    }
    if (std::exchange(m_toldDiskFull, true)) {
        return;
    }
    log::error("Engine: heartbeat not stored: " + pass.heartbeatError);
    m_app.ports().notifier.notify({"Tracked time is not being saved",
                                   "The disk that holds Kelvora's data is full. Free some space: the "
                                   "timer goes on and saves again once there is room.",
                                   {},
                                   "disk-full"});
}

void TimerEngine::publishState(TickPass& pass) {
    pass.conn = nullptr;
    if (pass.storeFailed) {
        // A connection that failed once (a file replaced, a disk error) is not trusted again.
        m_tickDb.reset();
    }
    tellWhenNotSaved(pass);
    for (Notification& warning : pass.warnings) {
        m_app.notifyWithOpen(std::move(warning));
    }
    if (!pass.stopped) {
        return;
    }
    pass.tray.state = TrayState::Stopped;
    m_app.emit("timer-active", false);
    if (pass.limitMessage) {
        m_app.emit("limit-reached", *pass.limitMessage);
        // The main view shows the message; with the window away, the desktop shows it.
        m_app.notifyWhenMainHidden({"Timer stopped", *pass.limitMessage, {}, "timer"});
    }
    m_app.update_tray(true, pass.user->email);
    if (pass.breakOver) {
        announceBreakOver(pass);
    }
}

void TimerEngine::announceBreakOver(const TickPass& pass) {
    // Tracking does not start by itself: the user is offered to resume the interrupted project.
    const store::Project* project =
        pass.resumeProject ? findProject(*pass.user, *pass.resumeProject) : nullptr;
    Json payload{{"projectId", project ? Json(project->id) : Json(nullptr)},
                 {"projectName", project ? Json(project->name) : Json(nullptr)},
                 {"breakName", pass.running->targetName ? Json(*pass.running->targetName) : Json(nullptr)}};
    m_app.emit("break-ended", payload);

    Notification note;
    note.title = "Break over";
    const std::string breakName = pass.running->targetName.value_or("Your break");
    note.body = project ? breakName + " has ended. Resume tracking " + project->name + "?"
                        : breakName + " has ended. Tracking is stopped.";
    note.tag = "break-over";
    if (!project) {
        m_app.ports().notifier.notify(note);
        return;
    }
    note.actions.push_back({"resume", "Resume"});
    App& app = m_app;
    m_app.ports().notifier.notify(note, [&app, id = project->id](const std::string& action) {
        if (action != "resume") {
            return;
        }
        if (auto resumed = app.engine().resume_after_break(id); !resumed) {
            // A refusal is shown as a refused start is; other failures go to the log.
            if (resumed.message().find("limit reached") != std::string::npos) {
                app.emit("limit-reached", resumed.message());
            } else {
                log::error("Engine: resuming after the break failed: " + resumed.message());
            }
        }
    });
}

Result<void> TimerEngine::resume_after_break(const std::string& projectId) {
    auto guard = lock();
    bool changed = false;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        if (!db->user || !findProject(*db->user, projectId)) {
            return success();
        }
        auto running = store::get_global_active_session(db->conn);
        if (!running) {
            return running.error();
        }
        if (running->has_value()) {
            return success();
        }
        if (db->user->currentProjectId != projectId) {
            if (auto written = store::set_current_project_id(db->conn, projectId); !written) {
                return written.error();
            }
            changed = true;
        }
    }
    if (changed) {
        m_app.emit("project-changed", projectId);
    }
    auto started = startLocked(guard);
    if (!started) {
        // The current project has changed even so: the tray names it.
        if (changed) {
            auto db = m_app.openDbWithUser();
            m_app.update_tray(true, db && db->user ? db->user->email : std::string());
        }
        return started.error();
    }
    return success();
}

void TimerEngine::publishTime(TickPass& pass) {
    if (m_app.ports().shell.hasTray()) {
        // Only what changed reaches the tray item.
        pass.tray.time = pass.payload["time"].get<std::string>();
        (void)m_app.tray().show(pass.tray);
    }
    m_app.emit("time-update", pass.payload);
}

void TimerEngine::startLoop() {
    if (m_loop.joinable()) {
        return;
    }
    m_loop = std::jthread([this](std::stop_token stop) {
        for (;;) {
            {
                std::unique_lock lock(m_loopMutex);
                if (m_loopCv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) ||
                    stop.stop_requested()) {
                    return;
                }
            }
            try {
                tick();
            } catch (const std::exception& e) {
                // A broken invariant inside one pass must not end the loop for the life of the process.
                log::error(std::string("Engine: tick failed: ") + e.what());
            }
        }
    });
}

}  // namespace kelvora::core
