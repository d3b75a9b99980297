/*
 * One upload pass first reads the signed-in account, its pending sessions with their activity
 * samples and the pending screenshot count, using one store connection that is destroyed before
 * any request is sent. The sessions then go out in one bulk POST. The calling thread pages
 * screenshots from the store into a bounded queue, and a few worker threads drain it, sending one
 * POST each. The uuids of accepted ended sessions and the ids of accepted screenshots are handed
 * to the store in one call on a fresh connection. m_passMutex keeps passes apart, and the workers
 * share the queue, a mutex-guarded id list and an atomic attempt counter.
 */
#include "service/UploadPass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "common/Log.h"
#include "service/RecordJson.h"
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Sessions.h"
#include "store/UploadQueue.h"

namespace kelvora::service {
namespace {

/// A queue that holds at most `capacity` items: the producer waits while it is full, so reading
/// ahead of the uploads never holds more than a few screenshots.
template <typename T>
class BoundedQueue {
public:
    // A capacity of 0 is raised to 1, because with 0 the push predicate could never be true and
    // the producer would wait forever.
    explicit BoundedQueue(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

    void push(T item) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked again after every wakeup, so a spurious wakeup cannot overfill
        // the queue.
        m_notFull.wait(lock, [&] { return m_items.size() < m_capacity; });
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
    }

    /// The next item, or empty once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(m_mutex);
        // Items still queued at close are handed out before nullopt, so closing never drops work
        // that was already pushed.
        m_notEmpty.wait(lock, [&] { return !m_items.empty() || m_closed; });
        // Empty here can only mean closed and drained, which ends each worker's loop.
        if (m_items.empty()) {
            return std::nullopt;
        }
        T item = std::move(m_items.front());
        m_items.pop_front();
        // Each pop frees one slot, so it wakes one waiting producer.
        m_notFull.notify_one();
        return item;
    }

    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // notify_all rather than notify_one, so every idle worker sees the close and returns.
        m_notEmpty.notify_all();
    }

private:
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_notFull;
    std::condition_variable m_notEmpty;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace

UploadPass::UploadPass(SessionHost& host, ApiClient& api, UploadSettings settings)
    : m_host(host), m_api(api), m_settings(settings) {
    // Zero concurrency would start no worker to drain the queue, leaving the reader blocked on its
    // second push; a zero batch would ask the store for no rows.
    m_settings.screenshotConcurrency = std::max<std::size_t>(m_settings.screenshotConcurrency, 1);
    m_settings.screenshotBatch = std::max<std::int64_t>(m_settings.screenshotBatch, 1);
}

bool UploadPass::run(bool waitForRunning, Scope scope, const Progress& progress) {
    // A deferred lock lets the same guard either block or only try, depending on waitForRunning.
    std::unique_lock lock(m_passMutex, std::defer_lock);
    if (waitForRunning) {
        lock.lock();
    } else if (!lock.try_lock()) {
        log::console("Monitor: The previous upload pass is still running; this one is skipped.");
        // false means skipped; true below means a pass ran, even one that threw and was only
        // logged.
        return false;
    }
    try {
        runPass(scope, progress);
    } catch (const std::exception& e) {
        log::consoleError(std::string("Monitor: Upload pass failed: ") + e.what());
    }
    return true;
}

void UploadPass::runPass(Scope scope, const Progress& progress) {
    // Stays nullopt when no user is stored, and that nullopt is passed as the account filter to
    // every store query.
    std::optional<std::string> account;
    std::vector<store::Session> sessions;
    std::vector<std::vector<store::ActivityLog>> logs;
    std::int64_t screenshotCount = 0;
    {
        auto conn = m_host.openDb();
        if (!conn) {
            // With no database nothing is sent, and the pass ends quietly.
            return;
        }
        if (auto user = store::get_user(*conn); user && user->has_value()) {
            account = (**user).uuid;
        }
        if (auto pending = store::get_pending_sessions_for_account(*conn, account)) {
            sessions = std::move(*pending);
        }
        // Under SessionsOnly, or when the count fails, screenshotCount stays 0 and no screenshot
        // upload runs.
        if (auto count = store::count_pending_screenshots_for_account(*conn, account);
            count && scope == Scope::Everything) {
            screenshotCount = *count;
        }
        // logs is indexed in parallel with sessions; a session whose samples cannot be read keeps
        // an empty list and is still sent.
        logs.resize(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (auto samples = store::get_activity_logs_for_session(*conn, sessions[i].uuid)) {
                logs[i] = std::move(*samples);
            }
        }
    }

    std::vector<SyncedSession> synced;
    if (!sessions.empty()) {
        synced = syncSessions(sessions, logs, account);
    }
    // The samples were only needed to build the session payloads, so they are freed before the
    // screenshot uploads start.
    logs.clear();
    std::vector<std::int64_t> uploaded;
    if (screenshotCount > 0) {
        uploaded = uploadScreenshots(screenshotCount, account, progress);
    }
    // When nothing was accepted the store is not reopened.
    if (synced.empty() && uploaded.empty()) {
        return;
    }

    // Active sessions stay pending with their samples: they are sent again, with fresh totals,
    // until a pass after their end has delivered them.
    std::vector<std::string> done;
    for (const SyncedSession& s : synced) {
        if (!s.isActive) {
            done.push_back(s.uuid);
        }
    }
    // If this second connection fails, everything the service accepted stays pending and is sent
    // again by a later pass.
    auto conn = m_host.openDb();
    if (!conn) {
        return;
    }
    // Either list may be empty, for example when the bulk request failed but some screenshots were
    // accepted; a failure here is only logged.
    if (auto applied = store::apply_upload_results(*conn, done, uploaded); !applied) {
        log::consoleError("Monitor: Upload clean-up failed: " + applied.message());
    }
}

// All or nothing: the result is either every session, or empty when the request fails or its
// status is not a success.
std::vector<UploadPass::SyncedSession> UploadPass::syncSessions(
    const std::vector<store::Session>& sessions, const std::vector<std::vector<store::ActivityLog>>& logs,
    const std::optional<std::string>& account) {
    log::console("Monitor: Syncing " + std::to_string(sessions.size()) + " sessions...");
    std::int64_t keyboardTotal = 0;
    std::int64_t mouseTotal = 0;
    nlohmann::json body = nlohmann::json::array();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const store::Session& s = sessions[i];
        log::console("Activity Log [Syncing Session " + s.uuid + "]: Keyboards=" +
                     std::to_string(s.keyboardEvents) + ", Mouse=" + std::to_string(s.mouseEvents));
        // The totals feed only the log line that follows.
        keyboardTotal += s.keyboardEvents;
        mouseTotal += s.mouseEvents;
        // logs[i] relies on logs being sized like sessions, which runPass guarantees.
        body.push_back(sessionPayload(s, logs[i]));
    }
    log::console("Activity Log [Bulk Sync Total]: Keyboards=" + std::to_string(keyboardTotal) +
                 ", Mouse=" + std::to_string(mouseTotal));

    auto response = m_api.request("POST", "/desktop/sessions", std::move(body), RequestOptions{account});
    if (!response) {
        log::consoleError("Monitor: Session bulk request error: " + response.message());
        // An empty result leaves every session pending, because runPass then marks none as done.
        return {};
    }
    if (!response->success()) {
        log::consoleError("Monitor: Bulk session sync failed. Status: " + response->statusText());
        return {};
    }
    log::console("Monitor: Bulk session sync success.");
    std::vector<SyncedSession> synced;
    synced.reserve(sessions.size());
    for (const store::Session& s : sessions) {
        // isActive comes from the snapshot read at the start of the pass, so a session that ended
        // meanwhile counts as active and is sent again.
        synced.push_back({s.uuid, s.isActive});
    }
    return synced;
}

std::vector<std::int64_t> UploadPass::uploadScreenshots(std::int64_t count,
                                                        const std::optional<std::string>& account,
                                                        const Progress& progress) {
    log::console("Monitor: Uploading " + std::to_string(count) + " screenshots individually...");
    // Workers report concurrently, and fetch_add(1) + 1 gives each attempt a distinct count from 1
    // to count (for count 5, the values 1 through 5), though the calls may arrive out of order.
    std::atomic<std::int64_t> attempted{0};
    if (progress) {
        progress(0, count);
    }

    // The capacity equals the concurrency, so with 4 workers at most 4 screenshots wait in the
    // queue besides the 4 being uploaded.
    BoundedQueue<store::PendingScreenshot> queue(m_settings.screenshotConcurrency);
    std::mutex uploadedMutex;
    std::vector<std::int64_t> uploaded;

    // Never more workers than screenshots: concurrency 4 with count 2 starts 2. The max keeps the
    // cast away from zero or negative values.
    const std::size_t workerCount = std::min(m_settings.screenshotConcurrency,
                                             static_cast<std::size_t>(std::max<std::int64_t>(count, 1)));
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    for (std::size_t i = 0; i < workerCount; ++i) {
        // Captures by reference are valid because every worker is joined before these locals go
        // out of scope.
        workers.emplace_back([&] {
            while (std::optional<store::PendingScreenshot> shot = queue.pop()) {
                bool accepted = false;
                try {
                    // Catching per screenshot keeps one failure from ending the worker, since an
                    // exception escaping a std::thread calls std::terminate.
                    accepted = uploadOne(*shot, account);
                } catch (const std::exception& e) {
                    log::consoleError("Monitor: Request error for " + std::to_string(shot->id) + ": " +
                                      e.what());
                }
                if (accepted) {
                    std::lock_guard lock(uploadedMutex);
                    uploaded.push_back(shot->id);
                }
                // Every attempt counts, accepted or not.
                if (progress) {
                    progress(attempted.fetch_add(1) + 1, count);
                }
            }
        });
    }

    // Only the screenshots counted at the start: ones queued during the pass wait for the next.
    try {
        std::int64_t remaining = count;
        // The next read asks for ids after the last id of the previous batch.
        std::int64_t afterId = 0;
        while (remaining > 0) {
            std::vector<store::PendingScreenshot> batch;
            {
                auto conn = m_host.openDb();
                if (!conn) {
                    // A missing connection, a failed read or an empty read ends reading early, and
                    // the workers still finish whatever was queued.
                    break;
                }
                auto read = store::get_pending_screenshots_after(
                    *conn, afterId, std::min(remaining, m_settings.screenshotBatch), account);
                if (!read || read->empty()) {
                    break;
                }
                batch = std::move(*read);
            }
            afterId = batch.back().id;
            remaining -= static_cast<std::int64_t>(batch.size());
            for (store::PendingScreenshot& shot : batch) {
                // push blocks while the queue is full, so the reading keeps pace with the uploads.
                queue.push(std::move(shot));
            }
        }
    } catch (const std::exception& e) {
        log::consoleError(std::string("Monitor: Reading the screenshot queue failed: ") + e.what());
    }
    // The close is reached even after a read exception; without it the workers would wait in pop
    // forever and the joins would hang.
    queue.close();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Workers finish in no fixed order, so the ids are sorted ascending.
    std::sort(uploaded.begin(), uploaded.end());
    return uploaded;
}

// Returns false after logging a transport error or a status that is not a success; exceptions
// thrown here reach the worker's catch.
bool UploadPass::uploadOne(const store::PendingScreenshot& shot, const std::optional<std::string>& account) {
    const std::string id = std::to_string(shot.id);
    log::console("Monitor: Uploading screenshot " + id + " for session " + shot.sessionUuid);
    auto response =
        m_api.request("POST", "/desktop/screenshots", screenshotBody(shot), RequestOptions{account});
    if (!response) {
        log::consoleError("Monitor: Request error for " + id + ": " + response.message());
        return false;
    }
    if (!response->success()) {
        log::consoleError("Monitor: Upload failed for " + id + ". Status: " + response->statusText());
        return false;
    }
    log::console("Monitor: Upload success for " + id);
    return true;
}

}  // namespace kelvora::service
