#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "devservice/Calendar.h"
#include "devservice/FaultSwitch.h"
#include "devservice/Options.h"
#include "devservice/Records.h"
#include "devservice/RequestLog.h"
#include "devservice/Store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvora::devservice {

/// The local Kelvora service: the REST endpoints the desktop client uses, over HTTP or HTTPS, backed
/// by its own SQLite store, plus token-guarded /admin endpoints that tests use to inspect what
/// arrived and to inject faults.
///
/// Requests are served on the HTTP library's worker threads; every handler catches its own
/// failures, so bad input yields a JSON error answer and never ends the process.
class DevService {
public:
    explicit DevService(ServiceConfig config);
    /// Stops serving (see `stop`).
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    /// Opens the store, seeds the demo data, binds the socket and starts serving on a background
    /// thread. When this returns successfully the port accepts connections.
    common::Result<void> start();
    /// Stops accepting, cuts pending fault delays short and waits for the request threads.
    /// Idempotent.
    void stop();

    /// The bound port (the real one when 0 was configured); 0 before `start`.
    int port() const { return m_port; }
    bool usesTls() const { return !m_config.certFile.empty(); }
    /// "http://host:port" or "https://host:port".
    std::string origin() const;
    const ServiceConfig& config() const { return m_config; }
    /// Lines that describe the demo account, its projects and the admin switch (for the start banner).
    std::vector<std::string> describe() const;

private:
    void registerRoutes();
    std::int64_t now() const;

    // Public API.
    void login(const httplib::Request& req, httplib::Response& res);
    void refreshTokens(const httplib::Request& req, httplib::Response& res);
    void projects(const httplib::Request& req, httplib::Response& res);
    void breakPolicies(const httplib::Request& req, httplib::Response& res);
    void sessionsToday(const httplib::Request& req, httplib::Response& res);
    void uploadSessions(const httplib::Request& req, httplib::Response& res);
    void uploadScreenshot(const httplib::Request& req, httplib::Response& res);
    /// Stores `sessions` for `owner` and answers `status` with the count, or the store's refusal
    /// (409 when a session belongs to another account).
    void storeSessions(const Account& owner, const std::vector<Session>& sessions, int status,
                       httplib::Response& res);

    // Inspection and test control.
    void adminFaults(const httplib::Request& req, httplib::Response& res);
    void adminAddFault(const httplib::Request& req, httplib::Response& res);
    void adminClearFaults(const httplib::Request& req, httplib::Response& res);
    void adminSessions(const httplib::Request& req, httplib::Response& res);
    void adminSeedSessions(const httplib::Request& req, httplib::Response& res);
    void adminScreenshots(const httplib::Request& req, httplib::Response& res);
    void adminRequests(const httplib::Request& req, httplib::Response& res);
    void adminClearRequests(const httplib::Request& req, httplib::Response& res);
    void adminExpireAccessTokens(const httplib::Request& req, httplib::Response& res);
    void adminRevokeRefreshTokens(const httplib::Request& req, httplib::Response& res);
    void adminCreateUser(const httplib::Request& req, httplib::Response& res);

    // Cross-cutting steps.
    /// Applies the first armed fault of `phase` matching the request; true when it wrote the answer.
    bool applyFault(const httplib::Request& req, httplib::Response& res, FaultPhase phase);
    void preflight(const httplib::Request& req, httplib::Response& res);
    void addCorsHeaders(const httplib::Request& req, httplib::Response& res) const;
    void completeErrorBody(const httplib::Request& req, httplib::Response& res) const;
    void logRequest(const httplib::Request& req, const httplib::Response& res);
    bool originAllowed(const std::string& origin) const;
    /// The caller's account, or a 401 answer already written.
    std::optional<Account> authenticate(const httplib::Request& req, httplib::Response& res);
    /// Whether the admin token matches; otherwise an error answer is already written.
    bool authorizeAdmin(const httplib::Request& req, httplib::Response& res) const;
    /// The request's JSON object body, once the admin token checks out; empty after an error answer.
    std::optional<nlohmann::json> adminObjectBody(const httplib::Request& req, httplib::Response& res) const;

    ServiceConfig m_config;
    Calendar m_calendar;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_listener;
    int m_port = 0;
    Account m_demo;
    FaultSwitch m_faults;
    RequestLog m_requests;

    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;
    std::mutex m_stdoutMutex;
};

}  // namespace kelvora::devservice
