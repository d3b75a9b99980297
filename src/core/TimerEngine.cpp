#include "core/TimerEngine.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/LocalTime.h"
#include "common/Log.h"
#include "core/App.h"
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

/// The limit message when `project` may not track more, given its seconds worked today.
std::optional<std::string> reachedLimit(const store::Project& project, std::int64_t todaySeconds) {
    if (project.dailyLimitHours && static_cast<double>(todaySeconds) / 3600.0 >= *project.dailyLimitHours) {
        return kDailyLimitMessage;
    }
    if (project.weeklyLimitHours && project.totalHoursThisWeek.value_or(0.0) >= *project.weeklyLimitHours) {
        return kWeeklyLimitMessage;
    }
    return std::nullopt;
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

Result<void> TimerEngine::start_timer_internal() {
    std::string email;
    {
        auto db = m_app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        store::Connection& conn = db->conn;
        if (!db->user || !db->user->currentProjectId) {
            return success();
        }
        const store::User& u = *db->user;
        const std::string& projectId = *u.currentProjectId;
        auto active = store::get_active_session(conn, projectId);
        if (!active) {
            return active.error();
        }
        if (active->has_value()) {
            return success();
        }
        // A project missing from the list (not received from the service) starts without checks.
        if (const store::Project* project = findProject(u, projectId)) {
            std::int64_t today = 0;
            if (project->dailyLimitHours) {
                auto seconds = store::get_today_total_time(conn, projectId);
                if (!seconds) {
                    return seconds.error();
                }
                today = *seconds;
            }
            if (auto limit = reachedLimit(*project, today)) {
                return Error{*limit};
            }
        }
        if (auto started = store::start_session(conn, projectId, store::kTypeProject, 0, std::nullopt);
            !started) {
            return started.error();
        }
        email = u.email;
    }
    m_app.update_tray(true, email);

    const auto& activity = m_app.state().inputActivity();
    activity->startTracking(epochSecondsAtStart(m_app.ports().clock), m_app.ports().clock.sinceBootMs());

    if (m_hooks.startCaptureLoop) {
        m_hooks.startCaptureLoop(activity);
    }
    if (m_hooks.startActivityLoop) {
        m_hooks.startActivityLoop(activity);
    }
    m_app.emit("timer-active", true);
    return success();
}

Result<void> TimerEngine::stop_timer_internal() {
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
    m_app.update_tray(true, email);
    m_app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    m_app.emit("timer-active", false);
    return success();
}

Result<void> TimerEngine::set_current_project(const std::string& projectId) {
    {
        // The path lock is held for the whole change, so that the tick never sees the new current
        // project next to the old project's running session (it would split the wrong one).
        auto lock = m_app.state().lockDbPath();
        auto conn = m_app.openDbLocked(lock);
        if (!conn) {
            return conn.error();
        }
        auto running = store::get_global_active_session(*conn);
        if (!running) {
            return running.error();
        }
        if (auto written = store::set_current_project_id(*conn, projectId); !written) {
            return written.error();
        }
        const bool switching =
            running->has_value() && isWork((*running)->projectType) && (*running)->projectId != projectId;
        if (!switching) {
            return success();
        }
        if (auto stopped = store::stop_all_active_sessions(*conn); !stopped) {
            return stopped.error();
        }
    }
    if (auto started = start_timer_internal(); !started) {
        // The old session is closed and the new project may not track: the timer is stopped.
        (void)stop_timer_internal();
        return started.error();
    }
    return success();
}

void TimerEngine::tick() {
    const Ports& ports = m_app.ports();
    InputActivity& activity = *m_app.state().inputActivity();

    Json payload = Json::object();
    payload["time"] = kUnknownTime;
    payload["projectType"] = store::kTypeProject;
    payload["projectId"] = "";
    payload["targetName"] = nullptr;

    std::optional<std::int64_t> heartbeatRow;
    bool refreshTray = false;
    std::string email;

    // One connection serves the pass; the path lock is held while it reads and writes the state
    // (released for the tray rebuild, which takes it itself) and again for the heartbeat.
    auto lock = m_app.state().lockDbPath();
    auto conn = m_app.openDbLocked(lock);
    {
        auto user = conn ? store::get_user_profile(*conn) : Result<std::optional<store::User>>(conn.error());
        if (user && user->has_value()) {
            const store::User& u = **user;
            email = u.email;
            if (!u.currentProjectId) {
                payload["time"] = formatDuration(0);
            } else {
                const std::string& projectId = *u.currentProjectId;
                payload["projectId"] = projectId;
                auto running = store::get_global_active_session(*conn);
                if (!running || !running->has_value()) {
                    if (auto today = store::get_today_total_time(*conn, projectId)) {
                        payload["time"] = formatDuration(*today);
                    }
                } else {
                    const store::Session session = **running;
                    payload["projectType"] = session.projectType;
                    payload["projectId"] = session.projectId;
                    if (session.targetName) {
                        payload["targetName"] = *session.targetName;
                    }
                    heartbeatRow = session.id;
                    const std::int64_t now = ports.clock.nowMs();
                    const std::int64_t elapsedMs = now - session.startTime;

                    if (isWork(session.projectType) && needsSplit(session.startTime, now)) {
                        (void)store::stop_session(*conn, projectId);
                        // A running session of another project (left active by an import or an
                        // earlier version) would otherwise stay the first active row and be split on
                        // every pass.
                        if (session.projectId != projectId) {
                            (void)store::stop_session(*conn, session.projectId);
                        }
                        (void)store::start_session(*conn, projectId, store::kTypeProject, 0, std::nullopt);
                        activity.keyboard_events.store(0);
                        activity.mouse_events.store(0);
                        auto fresh = store::get_global_active_session(*conn);
                        heartbeatRow = fresh && fresh->has_value() ? (*fresh)->id : std::nullopt;
                    }

                    if (session.projectType == store::kTypeBreak) {
                        const std::int64_t planned = saturatingMinutesToSeconds(session.durationMinutes);
                        const std::int64_t elapsed = elapsedMs > 0 ? elapsedMs / 1000 : 0;
                        payload["time"] = formatDuration(planned > elapsed ? planned - elapsed : 0);
                        if (elapsed >= planned) {
                            (void)store::stop_all_active_sessions(*conn);
                            m_app.emit("timer-active", false);
                            refreshTray = true;
                        }
                    } else if (auto today = store::get_today_total_time(*conn, projectId)) {
                        payload["time"] = formatDuration(*today);
                        const store::Project* project = findProject(u, projectId);
                        if (auto limit = project ? reachedLimit(*project, *today) : std::nullopt) {
                            (void)store::stop_all_active_sessions(*conn);
                            activity.is_tracking.store(false, std::memory_order_release);
                            m_app.emit("timer-active", false);
                            m_app.emit("limit-reached", *limit);
                            refreshTray = true;
                        }
                    }
                }
            }
        }
    }
    lock.unlock();

    if (refreshTray) {
        m_app.update_tray(true, email);
    }

    if (heartbeatRow && conn) {
        lock.lock();
        (void)store::update_session_heartbeat(*conn, *heartbeatRow,
                                              static_cast<std::int64_t>(activity.keyboard_events.load()),
                                              static_cast<std::int64_t>(activity.mouse_events.load()));
        lock.unlock();
    }

    if (ports.shell.hasTray()) {
        if (auto icon = ports.icons.generate_tray_icon(payload["time"].get_ref<const std::string&>())) {
            ports.shell.setTrayIcon(*icon);
        }
    }
    m_app.emit("time-update", payload);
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
