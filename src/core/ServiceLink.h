#pragma once

#include "core/Vocabulary.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "service/ApiClient.h"
#include "service/DailyImport.h"
#include "service/HttpClient.h"
#include "service/UploadPass.h"

namespace kelvora::core {

class App;
class CommandDispatcher;

/// The application's link to the service: the shared HTTP client (`api_client`), authenticated
/// requests, the upload pass with its periodic thread, the daily import and `upload_and_quit`.
///
/// Background work runs on the App's task pool; the periodic pass is a delayed task that posts the
/// next one. stop() (also run by the destructor) ends the periodic pass, gives work in flight up to
/// two seconds to finish, then cancels the transfers still running (they end within about a
/// second) and waits for every task of this link, so no task outlives the objects it uses. Tasks
/// still queued when stop() begins are skipped.
class ServiceLink final : public service::SessionHost {
public:
    /// Uses `app`'s settings (origin, link settings); `app` must outlive this object.
    explicit ServiceLink(App& app);
    ~ServiceLink() override;
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    /// The start-up part: one upload pass, one import of today's sessions, and the periodic upload
    /// pass. Returns at once.
    void start();
    /// Ends the periodic pass, cancels and waits for this link's tasks (see above). Idempotent;
    /// called from the thread that ends the App, never from a pool task.
    void stop();

    /// Logs "Monitor: Time to upload pending items" and starts an upload pass in the background.
    void upload_pending_screenshots();
    /// Logs "Monitor: Syncing daily sessions from server..." and starts an import in the background.
    void sync_daily_sessions();
    /// Starts an upload pass (after one already running), reporting each screenshot attempted as
    /// "upload-progress" {"done", "total"}, and ends the process with status 0 once the pass has
    /// delivered every screenshot it may upload. When screenshots are left at its end, or the quit
    /// time-out passes first, the process keeps running and "upload-unfinished" {"remaining"
    /// (null when unknown), "timedOut"} is emitted instead: the pending-uploads window then offers
    /// to quit anyway or to try again. Occupies no thread while it waits; returns at once.
    void upload_and_quit();
    /// The delivery of a quit: one upload pass of the sessions alone, then `then(finished)` once it
    /// has finished (`finished` true) or once `bound` has passed (false), whichever comes first.
    /// Like upload_and_quit it occupies no thread of the task pool, so work queued there cannot hold
    /// it up. `then` runs once, on a thread of this link, and never once stop() began. False, with
    /// nothing started, when the link is stopping.
    bool deliverSessions(std::chrono::milliseconds bound, std::function<void(bool finished)> then);

    service::ApiClient& api() { return m_api; }

    /// One of the interface's authenticated reads (`service_get`): GET base URL + `path` through
    /// the shared request with its single token refresh, bounded by the page request time-out.
    /// Answers {"status", "body"} for any HTTP answer and {"status": 0, "error"} when the service
    /// could not be reached; fails with the request's text when nobody is signed in or the tokens
    /// could not be renewed, and with a rule text for a path outside "/desktop/".
    Result<nlohmann::ordered_json> pageGet(const std::string& path);

    // service::SessionHost
    Result<store::Connection> openDb() override;
    void signedOut() override;
    bool signOutAccount(const std::optional<std::string>& account) override;
    Result<bool> saveRefreshedTokens(const std::string& account,
                                     const service::RefreshedTokens& tokens) override;
    void foundRunningElsewhere(std::vector<std::string> uuids) override;

    /// The sessions the last import found running on another client (see foundRunningElsewhere).
    std::set<std::string> runningElsewhere() const;

private:
    /// Runs `work` as a task of this link on the App's task pool; skipped once stop() began.
    void spawn(std::function<void()> work);
    /// Queues the next periodic pass one upload interval from now.
    void scheduleUpload();
    /// Screenshots still queued that the signed-in account (or none) may upload; empty on errors.
    std::optional<std::int64_t> uploadableScreenshots();
    /// Runs `work` on a thread of its own and `then(finished)` on another once `work` has finished
    /// or `bound` has passed, whichever comes first (not once stop() began). Both threads are joined
    /// by stop(). False when the link is stopping.
    bool raceAgainstBound(std::function<void()> work, std::chrono::milliseconds bound,
                          std::function<void(bool finished)> then);

    App& m_app;
    service::HttpClient m_http;
    service::ApiClient m_api;
    service::UploadPass m_pass;
    service::DailyImport m_import;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_scheduled = false;
    /// Tasks of this link posted and not yet finished (or skipped).
    std::size_t m_inFlight = 0;
    /// The threads of raceAgainstBound, joined by stop().
    std::vector<std::thread> m_threads;

    mutable std::mutex m_elsewhereMutex;
    std::set<std::string> m_elsewhere;
};

/// Registers `upload_and_quit` and `service_get` on `commands`, replacing earlier registrations.
void registerLinkCommands(App& app, CommandDispatcher& commands);

}  // namespace kelvora::core
