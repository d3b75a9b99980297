#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvora::core {

/// The application's background task pool: asynchronous commands, upload passes, the daily import,
/// delayed work and whatever else must not block the main thread runs here.
///
/// At most `maxThreads` worker threads ever exist; they start on demand (one per task waiting while
/// no worker is idle) and live until shutdown(). Tasks run in the order they became ready. A task
/// that throws is logged and dropped; the worker carries on.
///
/// Tasks must not wait for other tasks of the same pool to start (with every worker waiting, none
/// would): wait for work already running, or post a follow-up instead of blocking.
///
/// Thread safety: every member may be called from any thread; shutdown() not from a pool thread.
class TaskPool {
public:
    using Clock = std::chrono::steady_clock;

    /// A pool of at most `maxThreads` workers (at least one).
    explicit TaskPool(std::size_t maxThreads);
    /// Calls shutdown().
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    /// Queues `task` to run on a worker. Returns false, dropping the task, once shutdown() began.
    bool post(std::function<void()> task);
    /// Runs `task` on a worker once `delay` has passed (later when every worker is busy then).
    /// Returns false, dropping the task, once shutdown() began; a delayed task not yet due when
    /// shutdown() begins is dropped without running.
    bool postAfter(Clock::duration delay, std::function<void()> task);

    /// Stops accepting tasks, drops the delayed tasks not yet due, lets the queued and running tasks
    /// finish and joins every worker. Idempotent. Must not be called from a task of this pool.
    void shutdown();

    /// The bound given at construction.
    std::size_t maxThreads() const { return m_maxThreads; }
    /// Worker threads started so far (never more than maxThreads()).
    std::size_t threadCount() const;

private:
    void workerLoop();
    /// Starts a worker when a task waits, no worker is idle and the bound allows. Lock held.
    void growLocked();

    const std::size_t m_maxThreads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_ready;
    /// Delayed tasks by due time; equal times keep their posting order.
    std::multimap<Clock::time_point, std::function<void()>> m_delayed;
    std::vector<std::thread> m_workers;
    std::size_t m_idle = 0;
    bool m_stopping = false;
    bool m_joined = false;
};

}  // namespace kelvora::core
