/*
 * Exercises TaskPool, a bounded worker pool that runs posted callables at once or after a delay,
 * through post, postAfter, threadCount and shutdown. The tests watch real threads: the process's
 * thread count read from /proc/self/task, and Countdown, a latch that tasks hit and the test
 * thread waits on with a timeout. The cases cover the thread bound, the order of delayed work,
 * idle workers contending for one delayed entry, shutdown draining queued work and refusing new
 * posts, and exceptions and self-shutdown inside tasks.
 */
#include "core/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvora::core {
namespace {

using namespace std::chrono_literals;

// Each entry under /proc/self/task is one thread of this process, so the count is Linux-specific
// and includes threads from any source.
std::size_t threadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/// Counts down to zero; wait() returns once it got there.
class Countdown {
public:
    explicit Countdown(int n) : m_left(n) {}
    void hit() {
        std::lock_guard lock(m_mutex);
        if (--m_left == 0) {
            m_cv.notify_all();
        }
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        // The predicate tests m_left <= 0, so hits past zero keep wait satisfied. notify_all fires
        // only on the hit that reaches exactly zero, and the predicate covers a waiter that
        // arrives after that.
        return m_cv.wait_for(lock, timeout, [this] { return m_left <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_left;
};

TEST(TaskPoolTest, ThousandTasksRunOnAtMostTheBoundOfThreads) {
    // ThreadSanitizer's runtime starts a helper thread of its own with the process's first thread:
    // start one first, so that helper is already counted.
    std::thread([] {}).join();
    const std::size_t before = threadsOfThisProcess();
    TaskPool pool(4);
    constexpr int kTasks = 1000;
    Countdown done(kTasks);
    std::atomic<std::size_t> peak{0};
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.post([&] {
            std::this_thread::sleep_for(50us);
            const std::size_t now = threadsOfThisProcess();
            std::size_t seen = peak.load();
            // On failure compare_exchange_weak reloads seen, so the loop retries only while this
            // sample is still above the recorded peak; peak ends as the highest count any task
            // saw.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            done.hit();
        }));
    }
    ASSERT_TRUE(done.wait(30s));
    EXPECT_LE(pool.threadCount(), 4u);
    // Never more than four threads above the baseline at any sampled moment, and the baseline was
    // taken after the sanitizer helper already existed.
    EXPECT_LE(peak.load(), before + 4);
    pool.shutdown();
    EXPECT_EQ(threadsOfThisProcess(), before) << "shutdown joins every worker";
}

TEST(TaskPoolTest, DelayedTasksRunInDueOrderAndOccupyNoWorkerWhileWaiting) {
    TaskPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    Countdown done(3);
    auto record = [&](int n) {
        return [&, n] {
            {
                std::lock_guard lock(mutex);
                order.push_back(n);
            }
            done.hit();
        };
    };
    // The longer delay is posted first, so the expected order 1, 2, 3 shows that due time decides,
    // not posting order.
    pool.postAfter(300ms, record(3));
    pool.postAfter(100ms, record(2));
    // The only worker is free for immediate work while both wait.
    pool.post(record(1));
    ASSERT_TRUE(done.wait(10s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // Still one thread: waiting for the delayed entries did not start another worker.
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(TaskPoolTest, IdleWorkersWaitingForOneDelayedTaskOutliveItsRemoval) {
    // Every idle worker waits for the earliest due time; the one that takes the task removes its
    // entry while the others are still waiting for that time (the sanitizer pass catches a wait that
    // reads the removed entry).
    TaskPool pool(4);
    // The four tasks block on the gate until all have started, which forces four workers to run at
    // once. Once released, all four are idle together.
    Countdown started(4);
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    for (int i = 0; i < 4; ++i) {
        pool.post([&] {
            started.hit();
            std::unique_lock lock(gateMutex);
            gate.wait(lock, [&] { return open; });
        });
    }
    ASSERT_TRUE(started.wait(10s));
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    EXPECT_EQ(pool.threadCount(), 4u);

    constexpr int kRounds = 50;
    constexpr int kPerRound = 4;
    Countdown done(kRounds * kPerRound);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            // Delays of 200 to 800 microseconds with rounds 1 ms apart, so several idle workers
            // wait on the same earliest entry; 50 × 4 = 200 hits in total.
            ASSERT_TRUE(pool.postAfter(std::chrono::microseconds(200 * (i + 1)), [&] { done.hit(); }));
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done.wait(30s));
}

TEST(TaskPoolTest, ShutdownFinishesQueuedWorkDropsDelayedWorkAndRefusesNewWork) {
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    TaskPool pool(2);
    for (int i = 0; i < 20; ++i) {
        pool.post([&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    }
    // An hour-long delay: shutdown has to drop this entry rather than wait for its due time.
    pool.postAfter(1h, [&] { delayedRan = true; });
    const auto start = std::chrono::steady_clock::now();
    pool.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a delayed task must not hold shutdown";
    // All 20 immediate tasks ran before shutdown returned, though 2 workers need at least about 10
    // ms for them.
    EXPECT_EQ(ran.load(), 20);
    EXPECT_FALSE(delayedRan.load());
    EXPECT_FALSE(pool.post([] {}));
    EXPECT_FALSE(pool.postAfter(1ms, [] {}));
    pool.shutdown();  // a second call does nothing
}

TEST(TaskPoolTest, ThrowingTaskLeavesItsWorkerRunning) {
    TaskPool pool(1);
    Countdown done(1);
    // If the exception escaped, the only worker would end and the second task would never run.
    pool.post([] { throw std::runtime_error("broken task"); });
    pool.post([&] { done.hit(); });
    EXPECT_TRUE(done.wait(10s));
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(TaskPoolTest, ShutdownFromOwnTaskIsRefused) {
    TaskPool pool(1);
    Countdown done(1);
    std::atomic<bool> refused{false};
    pool.post([&] {
        try {
            // shutdown called from a worker of the same pool throws logic_error instead of
            // returning. The task then goes on and finishes normally.
            pool.shutdown();
        } catch (const std::logic_error&) {
            refused = true;
        }
        done.hit();
    });
    ASSERT_TRUE(done.wait(10s));
    EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace kelvora::core
