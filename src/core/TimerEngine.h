#pragma once

#include "core/Vocabulary.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/Result.h"
#include "core/InputActivity.h"
#include "core/LimitWarnings.h"
#include "store/Database.h"

namespace kelvora::core {

class App;

inline constexpr const char* kDailyLimitMessage = "Daily limit reached for this project";
inline constexpr const char* kWeeklyLimitMessage = "Weekly limit reached for this project";

/// The monitoring loops a timer start launches (screenshots, then activity samples). Each receives
/// the shared input record and must return at once; the loops end themselves once `is_tracking` is
/// cleared. Empty functions are skipped.
struct MonitoringHooks {
    std::function<void(const std::shared_ptr<InputActivity>&)> startCaptureLoop;
    std::function<void(const std::shared_ptr<InputActivity>&)> startActivityLoop;
};

/// The timer: starts and stops work sessions, switches the current project, and runs the tick that
/// once a second writes the heartbeat, splits long sessions, enforces the project's hour limits,
/// counts breaks down, redraws the tray icon and sends "time-update".
///
/// All timer state lives in the database (the timer runs exactly while a session row is active) and
/// in the shared InputActivity; the engine keeps none of its own. Commands call it on the main
/// thread; the tick runs on the engine's own thread. Every transition reads, decides, writes and
/// publishes under the engine lock (AppState::lockEngine), so at most one session row is active and
/// the tracking flag, the last "timer-active" and the tray menu agree with the rows whenever the
/// lock is free. Time is read only through the Clock port, and local dates and hours follow the
/// system time zone.
class TimerEngine {
public:
    using Lock = std::unique_lock<std::mutex>;
    explicit TimerEngine(App& app);
    /// Stops the tick loop and waits for a pass in progress.
    ~TimerEngine();
    TimerEngine(const TimerEngine&) = delete;
    TimerEngine& operator=(const TimerEngine&) = delete;

    /// The engine lock (AppState::lockEngine), for transitions made outside the engine (sign-in and
    /// sign-out) and for the engine's own *Locked steps.
    Lock lock();

    /// Starts a work session for the user's current project, after its daily and weekly limit checks
    /// (failing with the limit message). A running break (or a session of another project) ends
    /// first. Without a user or current project, or when a work session of the current project
    /// already runs, it succeeds and changes nothing. On success the tray is rebuilt, input counting
    /// is armed, the monitoring loops start and "timer-active" true is emitted. Returns the text of
    /// the first failing database step; nothing after it happens.
    Result<void> start_timer_internal();

    /// What a start did: started, found the work already running, or found nothing to start (no
    /// user or no current project).
    enum class Started { Yes, AlreadyRunning, Nothing };
    /// start_timer_internal, telling what it did.
    Result<Started> start_timer_reporting();

    /// Ends every active session (breaks included), rebuilds the tray, stops input counting and emits
    /// "timer-active" false, also when nothing ran. Without a user it does nothing.
    Result<void> stop_timer_internal();

    /// Makes `projectId` the user's current project. When a work session runs for another project,
    /// tracking switches at once: the running session is closed and one for the new project starts
    /// with the new project's limit checks. A refusal, or a project that starts nothing (such as ""),
    /// leaves the timer stopped ("timer-active" false, tracking off, tray rebuilt) and returns the
    /// limit text or success. A running break is left alone.
    Result<void> set_current_project(const std::string& projectId);

    /// Starts a break: ends every active session, starts the break's session, rebuilds the tray,
    /// turns input counting off and emits "timer-active" true. Without a user it does nothing.
    Result<void> start_break(const std::string& policyId, std::int64_t durationMinutes,
                             const std::string& targetName);

    /// The answer to "Break over": starts the timer on `projectId`, the project the break was taken
    /// from, making it the current project again ("project-changed" with its id) when the user
    /// picked another one meanwhile. Does nothing when a session already runs, nobody is signed in
    /// or the project is not among the user's projects. A refusal returns the limit text.
    Result<void> resume_after_break(const std::string& projectId);

    /// Tracking has ended without a stop (a sign-out cleared the rows under `lock`): input counting
    /// off and "timer-active" false.
    void trackingEnded(const Lock& lock);

    /// One pass of the tick loop, without its one-second pause. Never fails: each failing step leaves
    /// the payload as far as it got, and the pass still ends with the tray icon and "time-update".
    void tick();

    /// Runs tick() once a second on a thread of the engine's own until the engine is destroyed.
    /// Calling it again while the loop runs does nothing.
    void startLoop();

    /// The loops a timer start launches. Set once during start-up, before any timer can start.
    void setMonitoringHooks(MonitoringHooks hooks);

private:
    struct TickPass;

    Result<Started> startLocked(const Lock& lock);
    Result<void> stopLocked(const Lock& lock);
    /// Tracking stopped by a transition other than the stop command: flag, event and tray.
    void stoppedLocked(const Lock& lock, const std::string& email);

    /// The connection the tick passes share (opened again when the database path changes or a pass
    /// failed on it), so a pass neither opens the file nor compiles its statements. Engine lock.
    store::Connection* tickConnection();

    // The tick's steps; all but publishTime run under the engine lock.
    void readState(TickPass& pass);
    void enforce(TickPass& pass);
    void heartbeat(TickPass& pass);
    void publishState(TickPass& pass);
    /// A notification when the running session's heartbeat cannot be stored for want of room, once
    /// until one is stored again.
    void tellWhenNotSaved(const TickPass& pass);
    void publishTime(TickPass& pass);
    /// The planned end of a break was reached: "break-ended" and the "Break over" notification.
    void announceBreakOver(const TickPass& pass);

    App& m_app;
    MonitoringHooks m_hooks;

    /// The project whose work the running break interrupted (guarded by the engine lock). Lost with
    /// the process, as the break itself is: start-up closes every session.
    std::optional<std::string> m_breakFrom;

    /// tickConnection's connection and the path changes it was opened at (engine lock).
    std::optional<store::Connection> m_tickDb;
    std::uint64_t m_tickDbChanges = 0;
    /// The warnings before a limit (engine lock).
    LimitWarnings m_limitWarnings;
    /// The running session's heartbeats fail for want of room and the user has been told so (engine
    /// lock); cleared by the next heartbeat that is stored.
    bool m_toldDiskFull = false;

    std::mutex m_loopMutex;
    std::condition_variable_any m_loopCv;
    std::jthread m_loop;
};

}  // namespace kelvora::core
