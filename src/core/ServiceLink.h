#pragma once

#include "core/Vocabulary.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
/// Background work runs on threads this object owns. Destroying it ends the periodic thread, gives
/// work in flight up to two seconds to finish, then cancels the transfers still running (they end
/// within about a second) and waits for every task, so no task outlives the App it uses.
class ServiceLink final : public service::SessionHost {
public:
    /// Uses `app`'s settings (origin, link settings); `app` must outlive this object.
    explicit ServiceLink(App& app);
    ~ServiceLink() override;
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    /// The start-up part: one upload pass, one import of today's sessions, and the periodic upload
    /// thread. Returns at once.
    void start();

    /// Logs "Monitor: Time to upload pending items" and starts an upload pass in the background.
    void upload_pending_screenshots();
    /// Logs "Monitor: Syncing daily sessions from server..." and starts an import in the background.
    void sync_daily_sessions();
    /// Starts an upload pass (after one already running) and ends the process with status 0 once
    /// it has finished, or once the quit time-out has passed, whichever comes first. Waits on a
    /// thread of its own; returns at once.
    void upload_and_quit();

    service::ApiClient& api() { return m_api; }

    // service::SessionHost
    Result<store::Connection> openDb() override;
    void signedOut() override;
    bool signOutAccount(const std::optional<std::string>& account) override;
    Result<bool> saveRefreshedTokens(const std::string& account,
                                     const service::RefreshedTokens& tokens) override;

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    /// Runs `work` on a new background thread; finished threads are joined on the way.
    void spawn(std::function<void()> work);
    void uploadLoop();

    App& m_app;
    service::HttpClient m_http;
    service::ApiClient m_api;
    service::UploadPass m_pass;
    service::DailyImport m_import;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<Task> m_tasks;
    std::thread m_uploadThread;
};

/// Registers `upload_and_quit` on `commands`, replacing an earlier registration of that name.
void registerLinkCommands(App& app, CommandDispatcher& commands);

}  // namespace kelvora::core
