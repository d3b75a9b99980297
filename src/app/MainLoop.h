#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvora::app {

/// The main thread's task queue for hosts without a GUI toolkit: tasks run one at a time, in the
/// order they were posted, on the thread that calls run().
class MainLoop {
public:
    /// Queues a task; callable from any thread.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_cv.notify_one();
    }

    /// Runs tasks until quit() has been called and every task posted before it has run.
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_tasks.empty() || m_quit; });
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    /// Ends run() once the queue is empty.
    void quit() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
};

}  // namespace kelvora::app
