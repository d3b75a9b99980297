#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "ports/ActiveWindow.h"
#include "ports/BrowserUrl.h"
#include "ports/Clock.h"
#include "ports/ScreenCapturer.h"
#include "ports/Shell.h"
#include "store/Database.h"
#include "store/Records.h"

namespace kelvora::monitor {

/// How often the loops act. The defaults are the product's; hosts may shorten them for tests.
struct MonitorSettings {
    /// Time between screenshots.
    std::chrono::milliseconds captureInterval{std::chrono::seconds(120)};
    /// Time between the capture loop's checks of the tracking flag (never longer than the capture
    /// interval).
    std::chrono::milliseconds captureCheck{std::chrono::seconds(10)};
    /// Time between activity samples (and between the activity loop's checks).
    std::chrono::milliseconds sampleInterval{std::chrono::seconds(150)};
    /// Longest wait for each outside call of a sample (the front window, the browser address).
    std::chrono::milliseconds outsideCallTimeout{std::chrono::seconds(2)};
};

/// The flags of one loop kind in the shared input record: the timer's tracking flag and the flag
/// that says a loop of this kind exists. Each pointer keeps the record alive while a loop runs.
struct LoopFlags {
    std::shared_ptr<std::atomic<bool>> tracking;
    std::shared_ptr<std::atomic<bool>> running;
};

/// What the loops need from the application: the main thread, the database, the screen, the front
/// window and the browsers. All must outlive the Monitoring object.
struct MonitorContext {
    ports::Shell& shell;
    /// The wall clock, for the capture time of a screenshot.
    const ports::Clock& clock;
    /// Takes the database path lock.
    std::function<std::unique_lock<std::mutex>()> lockDbPath;
    /// Opens a connection while the caller holds the lock from lockDbPath.
    std::function<common::Result<store::Connection>(const std::unique_lock<std::mutex>&)> openDbLocked;
    /// Makes the screen capturer, on the screenshot worker thread that then uses it alone; null when
    /// this host has no screen.
    std::function<std::unique_ptr<ports::ScreenCapturer>()> makeCapturer;
    ports::ActiveWindow* activeWindow = nullptr;
    ports::BrowserUrl* browserUrl = nullptr;
};

/// Makes a window title or application name safe to store and log: invalid UTF-8 becomes U+FFFD,
/// control characters are escaped ("\n", "\t", "\u001b", ...), and the text is cut at a character
/// boundary to at most `maxBytes` bytes.
std::string cleanWindowText(std::string_view text, std::size_t maxBytes = 1024);

/// The screenshot loop and the activity loop a timer start launches, the screenshot pipeline and
/// the activity sampler.
///
/// Screenshot loop: checks the tracking flag every captureCheck and, once captureInterval has passed
/// since its start or its last shot, posts the capture task to the main thread. The task checks the
/// user, the project's screenshots flag and the running session (quick database reads), then hands
/// the shot to the screenshot worker, which captures the first monitor, scales, encodes and queues
/// it, all off the main thread.
///
/// Activity loop: every sampleInterval, samples the front window and the browser address (each call
/// bounded by outsideCallTimeout) and queues an activity record.
///
/// Both queue their record for the session running at the moment it is written (under the database
/// path lock), or drop it when none runs; a record never joins a session that was already closed.
/// A loop ends at the first check that finds tracking off; when a start comes between that check and
/// the loop's clearing of its running flag, the loop takes the flag back and goes on, so a new
/// session is never left without its loops.
class Monitoring {
public:
    Monitoring(MonitorContext context, MonitorSettings settings);
    /// Ends the loops and the worker (without waiting for their periods) and waits for them.
    ~Monitoring();
    Monitoring(const Monitoring&) = delete;
    Monitoring& operator=(const Monitoring&) = delete;

    /// Starts a screenshot loop unless one runs (swaps `flags.running` to true).
    void startCaptureLoop(const LoopFlags& flags);
    /// Starts an activity loop unless one runs (swaps `flags.running` to true).
    void startActivityLoop(const LoopFlags& flags);

    /// The capture task: what the loop posts to the main thread. Public for tests and benchmarks.
    void captureTask();
    /// One pass of the activity loop after its sleep. Public for tests.
    void samplePass();
    /// Waits until the screenshot worker has nothing left to do (for tests).
    void waitForWorker();

    const MonitorSettings& settings() const { return m_settings; }

private:
    /// The signed-in user when a session of the current project is running, read through one short
    /// connection; nothing otherwise or when the store cannot be read.
    std::optional<store::User> userTracking();
    void spawn(const LoopFlags& flags, std::chrono::milliseconds check, const char* startLine,
               const char* stopLine, std::function<bool(std::chrono::steady_clock::time_point&)> onCheck);
    /// Sleeps `period` unless the object is being destroyed; false then.
    bool sleepFor(std::chrono::milliseconds period);
    void workerLoop();
    void shoot(const std::string& projectId);
    /// Runs `write` with a connection while holding the path lock, for the active session of
    /// `projectId` (its uuid), or does nothing when none runs. False when nothing was written.
    bool writeForActiveSession(
        const std::string& projectId,
        const std::function<common::Result<void>(store::Connection&, const std::string&)>& write);

    MonitorContext m_context;
    MonitorSettings m_settings;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    struct LoopThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<LoopThread> m_loops;

    // The screenshot worker: one shot at a time, at most one waiting.
    std::deque<std::string> m_shots;  // project ids
    bool m_busy = false;
    std::thread m_worker;
};

}  // namespace kelvora::monitor
