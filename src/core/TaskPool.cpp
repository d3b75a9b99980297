#include "core/TaskPool.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/Log.h"

namespace kelvora::core {

TaskPool::TaskPool(std::size_t maxThreads) : m_maxThreads(std::max<std::size_t>(maxThreads, 1)) {
    m_workers.reserve(m_maxThreads);
}

TaskPool::~TaskPool() {
    shutdown();
}

bool TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return false;
        }
        m_ready.push_back(std::move(task));
        growLocked();
    }
    m_wake.notify_one();
    return true;
}

bool TaskPool::postAfter(Clock::duration delay, std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return false;
        }
        m_delayed.emplace(Clock::now() + delay, std::move(task));
        // Idle workers watch the earliest due time; with none started yet, one must exist to do so.
        if (m_workers.empty()) {
            m_workers.emplace_back([this] { workerLoop(); });
        }
    }
    // Any idle worker will do: it recomputes the earliest due time.
    m_wake.notify_one();
    return true;
}

void TaskPool::growLocked() {
    // Once stopping, the workers there are drain the queue (shutdown() is joining the list).
    if (!m_stopping && m_ready.size() > m_idle && m_workers.size() < m_maxThreads) {
        m_workers.emplace_back([this] { workerLoop(); });
    }
}

std::size_t TaskPool::threadCount() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

void TaskPool::workerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto now = Clock::now();
        while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
            m_ready.push_back(std::move(m_delayed.begin()->second));
            m_delayed.erase(m_delayed.begin());
        }
        if (!m_ready.empty()) {
            std::function<void()> task = std::move(m_ready.front());
            m_ready.pop_front();
            // More ready than idle workers can take: let another worker start, if the bound allows.
            growLocked();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                log::consoleError(std::string("Monitor: Background task failed: ") + e.what());
            } catch (...) {
                log::consoleError("Monitor: Background task failed");
            }
            task = nullptr;  // its captures are released outside the lock
            lock.lock();
            continue;
        }
        if (m_stopping) {
            return;
        }
        ++m_idle;
        if (m_delayed.empty()) {
            m_wake.wait(lock);
        } else {
            // A copy: wait_until reads the time again after waking, when another worker may have
            // taken that task and freed its entry.
            const Clock::time_point due = m_delayed.begin()->first;
            m_wake.wait_until(lock, due);
        }
        --m_idle;
    }
}

void TaskPool::shutdown() {
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_joined) {
            return;
        }
        const auto self = std::this_thread::get_id();
        if (std::any_of(m_workers.begin(), m_workers.end(),
                        [self](const std::thread& t) { return t.get_id() == self; })) {
            throw std::logic_error("TaskPool::shutdown called from one of its own tasks");
        }
        m_stopping = true;
        m_joined = true;
        dropped.swap(m_delayed);
    }
    m_wake.notify_all();
    // No worker starts once stopping is set, so the list no longer changes.
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

}  // namespace kelvora::core
