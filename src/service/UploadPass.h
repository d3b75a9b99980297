#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/ApiClient.h"

namespace kelvora::service {

struct UploadSettings {
    /// Screenshot uploads in flight at once.
    std::size_t screenshotConcurrency = 4;
    /// Queued screenshots read from the store at a time.
    std::int64_t screenshotBatch = 16;
};

/// The upload pass: sends every pending session of the signed-in account in one bulk request,
/// uploads the queued screenshots one request each, then records in one transaction what the
/// service accepted (ended sessions done, their activity records and the uploaded screenshots
/// deleted). Whatever was not accepted stays queued for the next pass.
///
/// Passes never overlap. Screenshots are read from the store in batches and uploaded a few at a
/// time, so memory stays flat however long the queue has grown. Only work recorded by the signed-in
/// account, or without a recorded owner, is sent (see store::clear_account_data).
///
/// Thread-safe; the host and the API client must outlive it.
class UploadPass {
public:
    UploadPass(SessionHost& host, ApiClient& api, UploadSettings settings = {});

    /// What one pass sends.
    enum class Scope {
        /// The sessions and then the queued screenshots.
        Everything,
        /// The sessions alone (a quit: the ended session's delivery is recorded before any
        /// screenshot could hold it up).
        SessionsOnly,
    };

    /// Screenshots attempted so far (accepted or not) of those the pass set out to upload; called
    /// once with 0 when the screenshot uploads begin, then after each attempt, from any thread.
    using Progress = std::function<void(std::int64_t attempted, std::int64_t total)>;

    /// Runs one pass on the calling thread. When another pass is running, returns false at once, or
    /// with `waitForRunning` waits for it and then runs.
    bool run(bool waitForRunning = false, Scope scope = Scope::Everything, const Progress& progress = {});

private:
    struct SyncedSession {
        std::string uuid;
        bool isActive = false;
    };

    void runPass(Scope scope, const Progress& progress);
    /// Sends the sessions; returns those the service accepted.
    std::vector<SyncedSession> syncSessions(const std::vector<store::Session>& sessions,
                                            const std::vector<std::vector<store::ActivityLog>>& logs,
                                            const std::optional<std::string>& account);
    /// Uploads up to `count` queued screenshots; returns the ids the service accepted.
    std::vector<std::int64_t> uploadScreenshots(std::int64_t count, const std::optional<std::string>& account,
                                                const Progress& progress);
    /// One screenshot; true when the service accepted it.
    bool uploadOne(const store::PendingScreenshot& shot, const std::optional<std::string>& account);

    SessionHost& m_host;
    ApiClient& m_api;
    UploadSettings m_settings;
    std::mutex m_passMutex;
};

}  // namespace kelvora::service
