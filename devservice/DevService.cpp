/*
 * Runs the desktop client's REST endpoints and the /admin test endpoints on one httplib server,
 * served from a background listener thread. `start` checks the config, opens and seeds the Store,
 * builds a plain or TLS server, registers routes and binds before that thread is spawned; the
 * destructor calls `stop`. Each request passes through the pre-routing fault check, then its
 * routed handler, which authenticates and writes its own JSON answer, then the post-routing step
 * that applies answer-phase faults, adds CORS headers and records it. The fault switch, the
 * request log, the stop flag and stdout are shared by all worker threads.
 */
#include "devservice/DevService.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "devservice/Answers.h"
#include "devservice/Crypto.h"
#include "devservice/Wire.h"

namespace kelvora::devservice {
namespace {

using httplib::Request;
using httplib::Response;

// Checked only by authorizeAdmin, and compared there in constant time against the configured
// token.
constexpr const char* kAdminHeader = "X-Admin-Token";
// Sent in preflight answers; x-app-source is also the header logRequest records as the request's
// source.
constexpr const char* kAllowedHeaders = "Authorization, Content-Type, x-app-source";

/// Printable form of request-controlled text for a log line (no line breaks or control bytes).
std::string printable(const std::string& text) {
    std::string out = text.substr(0, 200);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = '?';
        }
    }
    return out;
}

// Default stream formatting, so 7.5 prints as "7.5h" and 8 as "8h".
std::string formatHours(double hours) {
    std::ostringstream out;
    out << hours << "h";
    return out.str();
}

}  // namespace

// m_calendar and m_requests read m_config after the move, which works because m_config is declared
// first in the class and so is initialised first.
DevService::DevService(ServiceConfig config)
    : m_config(std::move(config)),
      m_calendar(m_config.tzOffsetMinutes),
      m_requests(m_config.requestLogCapacity) {}

// Also fine when start never ran or failed: stop skips a null server and a thread that was never
// started.
DevService::~DevService() {
    stop();
}

// A configured clock replaces the wall clock; every expiry, day and week boundary here uses this
// millisecond epoch value.
std::int64_t DevService::now() const {
    if (m_config.clock) {
        return m_config.clock();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string DevService::origin() const {
    std::string host = m_config.bindHost;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(usesTls() ? "https://" : "http://") + host + ":" + std::to_string(m_port);
}

common::Result<void> DevService::start() {
    // m_server is reset only on a failed start, never by stop, so a second start, even after stop,
    // is refused here.
    if (m_server) {
        return common::Error{"the service is already started"};
    }
    // Comparing the two emptiness flags rejects exactly the case where only one of the pair is
    // given.
    if (m_config.certFile.empty() != m_config.keyFile.empty()) {
        return common::Error{"a TLS certificate and its key must be given together"};
    }
    // These checks run before anything is opened, so a bad config leaves no store, server or
    // socket behind.
    if (m_config.accessTtlSeconds <= 0 || m_config.refreshTtlSeconds <= 0 || m_config.maxBodyBytes == 0) {
        return common::Error{"token lifetimes and the body size limit must be positive"};
    }
    // Done before any worker thread exists; the crypto helpers are only thread-safe once this has
    // succeeded.
    if (auto crypto = initializeCrypto(); !crypto) {
        return crypto;
    }
    // ":memory:" and "file:" URIs name no plain path, so only ordinary paths get their parent
    // folder created; errors from the creation are discarded and left to Store::open.
    if (m_config.dbPath != ":memory:" && m_config.dbPath.rfind("file:", 0) != 0) {
        const auto parent = std::filesystem::path(m_config.dbPath).parent_path();
        std::error_code ignored;
        if (!parent.empty()) {
            std::filesystem::create_directories(parent, ignored);
        }
    }
    auto store = Store::open(m_config.dbPath);
    if (!store) {
        return store.error();
    }
    m_store = std::move(*store);
    // The returned demo account is kept for describe, which lists its projects.
    auto demo = m_store->seedDemo(m_config.demoPassword);
    if (!demo) {
        return demo.error();
    }
    m_demo = *demo;

    if (usesTls()) {
        auto tls = std::make_unique<httplib::SSLServer>(m_config.certFile.c_str(), m_config.keyFile.c_str());
        // The TLS server loads the certificate and key when it is constructed, and is_valid
        // reports whether that worked.
        if (!tls->is_valid()) {
            return common::Error{"cannot load the TLS certificate " + m_config.certFile + " or its key " +
                                 m_config.keyFile};
        }
        m_server = std::move(tls);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // Requests with larger bodies get a 413, whose empty body completeErrorBody fills with this
    // limit.
    m_server->set_payload_max_length(m_config.maxBodyBytes);
    // Idle kept-alive connections are closed after 2 seconds.
    m_server->set_keep_alive_timeout(2);
    // Without it every answer on a kept-alive connection waits for the peer's delayed ACK (~40 ms).
    m_server->set_tcp_nodelay(true);
    registerRoutes();
    // Releases for the updater: files of the folder, read-only (no listing, nothing outside it).
    if (!m_config.releaseDir.empty() && !m_server->set_mount_point("/releases", m_config.releaseDir)) {
        // The half-built server is dropped so a later start is not refused as already started.
        m_server.reset();
        return common::Error{"--release-dir: " + m_config.releaseDir + " is not a folder"};
    }

    // Port 0 lets the OS pick a free port, which bind_to_any_port returns (or a negative value on
    // failure).
    if (m_config.port == 0) {
        m_port = m_server->bind_to_any_port(m_config.bindHost);
    } else {
        m_port = m_server->bind_to_port(m_config.bindHost, m_config.port) ? m_config.port : -1;
    }
    // Both failure paths leave a non-positive value; it is reset to 0 so port() keeps meaning "not
    // started".
    if (m_port <= 0) {
        m_port = 0;
        m_server.reset();
        return common::Error{"cannot listen on " + m_config.bindHost + ":" + std::to_string(m_config.port)};
    }
    // listen_after_bind runs the accept loop on this thread until m_server->stop is called.
    m_listener = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the accept loop has begun would be missed by the loop and hang the join.
    for (int i = 0; i < 5000 && !m_server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return common::success();
}

void DevService::stop() {
    {
        const std::lock_guard lock(m_stopMutex);
        // Set under the mutex before the notify so a fault delay waiting in applyFault cannot miss
        // it; the flag is never cleared, so any later fault delay ends at once.
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    if (m_server) {
        m_server->stop();
    }
    if (m_listener.joinable()) {
        m_listener.join();
    }
}

std::vector<std::string> DevService::describe() const {
    std::vector<std::string> lines;
    // The password is printed only when it is the built-in default; otherwise only where it came
    // from is named.
    const bool builtIn = m_config.demoPasswordSource == "built-in default";
    lines.push_back(std::string("devservice: demo account ") + kDemoEmail + ", password " +
                    (builtIn ? "\"" + m_config.demoPassword + "\" (built-in default)"
                             : "as set by " + m_config.demoPasswordSource));
    if (m_store) {
        auto projects = m_store->projectsOf(m_demo.id);
        // A store failure here lists no projects instead of failing the banner.
        for (const Project& p : projects ? *projects : std::vector<Project>{}) {
            std::string line = "devservice:   project " + p.id + " \"" + p.name + "\": daily " +
                               (p.dailyLimitHours ? formatHours(*p.dailyLimitHours) : "unlimited") +
                               ", weekly " +
                               (p.weeklyLimitHours ? formatHours(*p.weeklyLimitHours) : "unlimited") +
                               ", screenshots " + (p.screenshotsEnabled ? "on" : "off");
            auto policies = m_store->breakPolicies(m_demo.id, p.id);
            // The outer result can fail, the optional is empty for an unknown project and the list
            // can be empty; all three print no breaks.
            if (policies && policies->has_value() && !(*policies)->empty()) {
                line += ", breaks:";
                for (const BreakPolicy& b : **policies) {
                    line += " " + b.id + " (" + b.name + " " + std::to_string(b.duration) + "m " +
                            (b.paid ? "paid" : "unpaid") + ")";
                }
            }
            lines.push_back(std::move(line));
        }
    }
    if (!m_config.releaseDir.empty()) {
        lines.push_back("devservice: serving the releases in " + m_config.releaseDir + " under /releases/");
    }
    lines.push_back(m_config.adminToken ? "devservice: admin endpoints enabled (header X-Admin-Token)"
                                        : "devservice: admin endpoints disabled (no admin token configured)");
    return lines;
}

void DevService::registerRoutes() {
    httplib::Server& s = *m_server;
    // Wraps a member-function pointer in a closure holding this, so each httplib route calls that
    // method on this instance.
    auto route = [this](void (DevService::*handler)(const Request&, Response&)) {
        return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
    };

    s.Post("/v1/auth/login", route(&DevService::login));
    s.Post("/v1/auth/refresh-tokens", route(&DevService::refreshTokens));
    s.Get("/v1/desktop/projects", route(&DevService::projects));
    // The capture group becomes req.matches[1] in breakPolicies; [^/]+ keeps the project id to one
    // path segment.
    s.Get(R"(/v1/desktop/projects/([^/]+)/work-break-policy)", route(&DevService::breakPolicies));
    s.Get("/v1/desktop/sessions/today", route(&DevService::sessionsToday));
    s.Post("/v1/desktop/sessions", route(&DevService::uploadSessions));
    s.Post("/v1/desktop/screenshots", route(&DevService::uploadScreenshot));

    s.Get("/admin/faults", route(&DevService::adminFaults));
    s.Post("/admin/faults", route(&DevService::adminAddFault));
    s.Delete("/admin/faults", route(&DevService::adminClearFaults));
    s.Get("/admin/sessions", route(&DevService::adminSessions));
    s.Post("/admin/sessions/today", route(&DevService::adminSeedSessions));
    s.Get("/admin/screenshots", route(&DevService::adminScreenshots));
    s.Get("/admin/requests", route(&DevService::adminRequests));
    s.Delete("/admin/requests", route(&DevService::adminClearRequests));
    s.Post("/admin/expire-access-tokens", route(&DevService::adminExpireAccessTokens));
    s.Post("/admin/revoke-refresh-tokens", route(&DevService::adminRevokeRefreshTokens));
    s.Post("/admin/users", route(&DevService::adminCreateUser));

    // One OPTIONS route for every path answers CORS preflights.
    s.Options(".*", route(&DevService::preflight));

    // Returning Handled skips routing, so a request-phase fault's answer replaces the handler and
    // the request has no effect; a delay-only fault returns Unhandled and the request is served
    // after the wait.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        return applyFault(req, res, FaultPhase::Request) ? httplib::Server::HandlerResponse::Handled
                                                         : httplib::Server::HandlerResponse::Unhandled;
    });
    // The post-routing step runs for every answer (routed, refused by a fault, or an error)
    // just before it is written, so a request is listed before its client can see the answer.
    s.set_post_routing_handler([this](const Request& req, Response& res) {
        (void)applyFault(req, res, FaultPhase::Answer);
        addCorsHeaders(req, res);
        logRequest(req, res);
    });
    // completeErrorBody keeps any body already written, so the JSON errors handlers send are not
    // overwritten.
    s.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        completeErrorBody(req, res);
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Any exception escaping a handler becomes a 500 JSON error; anything not derived from
    // std::exception keeps the "unknown exception" text.
    s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            if (ep) {
                std::rethrow_exception(ep);
            }
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        sendError(res, 500, "internal error: " + what);
    });
}

// ---------------------------------------------------------------------------------------------
// Cross-cutting steps

bool DevService::applyFault(const Request& req, Response& res, FaultPhase phase) {
    // Preflights and /admin/ paths never take faults, so tests can always inspect and clear armed
    // faults; rfind at position 0 is a prefix test.
    if (req.method == "OPTIONS" || req.path.rfind("/admin/", 0) == 0) {
        return false;
    }
    // take uses up one of the rule's remaining uses even when the rule only delays.
    const auto fault = m_faults.take(req.method, req.path, phase);
    if (!fault) {
        return false;
    }
    if (fault->delayMs > 0) {
        // The predicate ends the wait early once stop sets m_stopping; wait_for releases the mutex
        // while waiting, so several delayed requests wait side by side.
        std::unique_lock lock(m_stopMutex);
        m_stopSignal.wait_for(lock, std::chrono::milliseconds(fault->delayMs), [this] { return m_stopping; });
    }
    // A zero status means delay only: the request is served (Request phase) or its real answer is
    // kept (Answer phase).
    if (fault->status == 0) {
        return false;
    }
    // A configured body is sent as it is with its content type; otherwise the answer is a JSON
    // object such as {"error":"injected fault","status":503}.
    if (fault->body) {
        res.status = fault->status;
        res.set_content(*fault->body, fault->contentType);
    } else {
        sendJson(res, fault->status, OrderedJson{{"error", "injected fault"}, {"status", fault->status}});
    }
    return true;
}

// A "*" entry admits every origin; an empty list admits none.
bool DevService::originAllowed(const std::string& origin) const {
    return std::any_of(m_config.corsOrigins.begin(), m_config.corsOrigins.end(),
                       [&](const std::string& allowed) { return allowed == "*" || allowed == origin; });
}

void DevService::preflight(const Request& req, Response& res) {
    const std::string origin = req.get_header_value("Origin");
    // A preflight without an Origin header, or from an unlisted origin, is refused; for allowed
    // ones Access-Control-Allow-Origin is added later by addCorsHeaders in the post-routing step.
    if (origin.empty() || !originAllowed(origin)) {
        sendError(res, 403, "origin not allowed");
        return;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
    // Browsers may cache this preflight answer for 600 seconds.
    res.set_header("Access-Control-Max-Age", "600");
}

void DevService::addCorsHeaders(const Request& req, Response& res) const {
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && originAllowed(origin)) {
        // The caller's own origin is echoed instead of "*", and Vary tells caches that the answer
        // differs per origin.
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
    }
}

void DevService::completeErrorBody(const Request& req, Response& res) const {
    // Handler-written error bodies are kept; only the library's bare statuses get a message here.
    if (!res.body.empty()) {
        return;
    }
    std::string message;
    switch (res.status) {
        case 404:
            message = "no route for " + req.method + " " + req.path;
            break;
        case 413:
            message = "request body exceeds " + std::to_string(m_config.maxBodyBytes) + " bytes";
            break;
        case 400:
            message = "bad request";
            break;
        case 414:
            message = "request URI too long";
            break;
        default:
            message = "HTTP status " + std::to_string(res.status);
            break;
    }
    sendError(res, res.status, message);
}

void DevService::logRequest(const Request& req, const Response& res) {
    const bool bearer = req.has_header("Authorization");
    // The optional tells a missing header apart from an empty one, which is recorded as an empty
    // string.
    std::optional<std::string> source;
    if (req.has_header("x-app-source")) {
        source = req.get_header_value("x-app-source");
    }
    // /admin/ requests are left out of the log so inspecting or clearing it does not change it.
    if (req.path.rfind("/admin/", 0) != 0) {
        m_requests.record(
            RequestEntry{0, now(), req.method, req.path, res.status, bearer, source, req.body.size()});
    }
    if (m_config.logRequests) {
        std::ostringstream line;
        line << "devservice: " << printable(req.method) << " " << printable(req.path) << " " << res.status
             << " bearer=" << (bearer ? "yes" : "no");
        if (source) {
            line << " source=" << printable(*source);
        }
        line << " body=" << req.body.size() << "B\n";
        // The mutex keeps lines from concurrent requests from interleaving on stdout.
        const std::lock_guard lock(m_stdoutMutex);
        std::cout << line.str() << std::flush;
    }
}

std::optional<Account> DevService::authenticate(const Request& req, Response& res) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    // The scheme is compared case-insensitively, so "BEARER abc" yields token "abc"; the header
    // must be longer than "bearer ", so an empty token gets the same 401.
    if (header.size() <= scheme.size() ||
        upper(header.substr(0, scheme.size())) != upper(std::string(scheme))) {
        res.set_header("WWW-Authenticate", "Bearer");
        sendError(res, 401, "missing bearer token");
        return std::nullopt;
    }
    // The Store answer has two levels: a failure becomes a store error answer, and an empty
    // account means an unknown or expired token.
    auto account = m_store->accountForAccessToken(header.substr(scheme.size()), now());
    if (!account) {
        sendStoreError(res, account.error());
        return std::nullopt;
    }
    if (!account->has_value()) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        sendError(res, 401, "invalid or expired access token");
        return std::nullopt;
    }
    return **account;
}

bool DevService::authorizeAdmin(const Request& req, Response& res) const {
    // 404 rather than 401 when no token is configured, so the admin routes behave as if absent.
    if (!m_config.adminToken) {
        sendError(res, 404, "admin endpoints are disabled (no admin token configured)");
        return false;
    }
    if (!req.has_header(kAdminHeader)) {
        sendError(res, 401, std::string("missing ") + kAdminHeader + " header");
        return false;
    }
    // A wrong token gets 403, while a missing header gets 401 above; constantTimeEquals hashes
    // both sides, so neither content nor length leaks through timing.
    if (!constantTimeEquals(req.get_header_value(kAdminHeader), *m_config.adminToken)) {
        sendError(res, 403, "wrong admin token");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Public API

void DevService::login(const Request& req, Response& res) {
    auto body = parseObjectBody(req, res);
    if (!body) {
        return;
    }
    FieldReader r(*body, "");
    const std::string email = r.text("email");
    const std::string password = r.text("password");
    // Missing or mistyped fields are reported with 422 and the reader's message, before the store
    // is consulted.
    if (!r.ok()) {
        sendError(res, 422, r.error());
        return;
    }
    auto account = m_store->checkPassword(email, password);
    if (!account) {
        sendStoreError(res, account.error());
        return;
    }
    if (!account->has_value()) {
        // One message for an unknown email and a wrong password, so the answer does not reveal
        // which accounts exist.
        sendError(res, 401, "invalid email or password");
        return;
    }
    // The lifetimes are configured in seconds and converted to milliseconds to match now().
    auto tokens = m_store->issueTokens((*account)->id, now(), m_config.accessTtlSeconds * 1000,
                                       m_config.refreshTtlSeconds * 1000);
    if (!tokens) {
        sendStoreError(res, tokens.error());
        return;
    }
    OrderedJson answer;
    answer["account"] = accountJson(**account);
    answer["credentials"] = credentialsJson(*tokens);
    sendJson(res, 200, answer);
}

void DevService::refreshTokens(const Request& req, Response& res) {
    auto body = parseObjectBody(req, res);
    if (!body) {
        return;
    }
    FieldReader r(*body, "");
    const std::string refreshToken = r.text("refreshToken");
    if (!r.ok()) {
        sendError(res, 422, r.error());
        return;
    }
    // Rotation issues a new token pair; an empty result covers an invalid, expired or already used
    // refresh token alike.
    auto tokens = m_store->rotateRefreshToken(refreshToken, now(), m_config.accessTtlSeconds * 1000,
                                              m_config.refreshTtlSeconds * 1000);
    if (!tokens) {
        sendStoreError(res, tokens.error());
        return;
    }
    if (!tokens->has_value()) {
        sendError(res, 401, "invalid, expired or already used refresh token");
        return;
    }
    sendJson(res, 200, OrderedJson{{"credentials", credentialsJson(**tokens)}});
}

void DevService::projects(const Request& req, Response& res) {
    const auto account = authenticate(req, res);
    if (!account) {
        return;
    }
    OrderedJson results = OrderedJson::array();
    // Only the desktop project type exists here; asking for another type yields an empty list.
    if (!req.has_param("projectType") || req.get_param_value("projectType") == "kelvora") {
        auto list = m_store->projectsOf(account->id);
        if (!list) {
            sendStoreError(res, list.error());
            return;
        }
        const std::int64_t nowMs = now();
        // Weekly hours count net work from the start of the current week, in the configured time
        // zone, up to now: 5400 seconds give 1.5 hours.
        const std::int64_t weekStart = m_calendar.startOfWeek(nowMs);
        for (const Project& project : *list) {
            auto seconds = m_store->netWorkSeconds(account->id, project.id, weekStart, nowMs);
            // One failing project aborts the whole answer rather than sending a partial list.
            if (!seconds) {
                sendStoreError(res, seconds.error());
                return;
            }
            results.push_back(projectJson(project, static_cast<double>(*seconds) / 3600.0));
        }
    }
    sendJson(res, 200, OrderedJson{{"results", std::move(results)}});
}

void DevService::breakPolicies(const Request& req, Response& res) {
    const auto account = authenticate(req, res);
    if (!account) {
        return;
    }
    const std::string projectId = req.matches[1];
    auto policies = m_store->breakPolicies(account->id, projectId);
    if (!policies) {
        sendStoreError(res, policies.error());
        return;
    }
    if (!policies->has_value()) {
        sendError(res, 404, "project " + projectId + " not found");
        return;
    }
    OrderedJson list = OrderedJson::array();
    for (const BreakPolicy& policy : **policies) {
        list.push_back(breakPolicyJson(policy));
    }
    sendJson(res, 200, list);
}

void DevService::sessionsToday(const Request& req, Response& res) {
    const auto account = authenticate(req, res);
    if (!account) {
        return;
    }
    const std::int64_t nowMs = now();
    // Day bounds come from the calendar with the configured offset, so "today" follows that zone
    // rather than UTC.
    auto sessions = m_store->sessionsStartingIn(account->id, m_calendar.startOfDay(nowMs),
                                                m_calendar.startOfNextDay(nowMs));
    if (!sessions) {
        sendStoreError(res, sessions.error());
        return;
    }
    OrderedJson list = OrderedJson::array();
    for (const Session& session : *sessions) {
        list.push_back(syncSessionJson(session, *account));
    }
    sendJson(res, 200, list);
}

void DevService::uploadSessions(const Request& req, Response& res) {
    const auto account = authenticate(req, res);
    if (!account) {
        return;
    }
    auto body = parseBody(req, res);
    if (!body) {
        return;
    }
    // Validation of the parsed body is separate from parsing, so malformed JSON and invalid fields
    // can get different errors, the latter 422.
    auto sessions = sessionsFromUpload(*body);
    if (!sessions) {
        sendError(res, 422, sessions.message());
        return;
    }
    storeSessions(*account, *sessions, 200, res);
}

void DevService::storeSessions(const Account& owner, const std::vector<Session>& sessions, int status,
                               Response& res) {
    // The caller chooses the success status; any session whose uuid belongs to another account
    // turns the whole answer into a 409.
    auto outcome = m_store->upsertSessions(owner, sessions, now());
    if (!outcome) {
        sendStoreError(res, outcome.error());
        return;
    }
    if (outcome->foreignUuid) {
        sendError(res, 409, "session " + *outcome->foreignUuid + " belongs to another account");
        return;
    }
    sendJson(res, status, OrderedJson{{"stored", outcome->stored}});
}

void DevService::uploadScreenshot(const Request& req, Response& res) {
    const auto account = authenticate(req, res);
    if (!account) {
        return;
    }
    auto body = parseBody(req, res);
    if (!body) {
        return;
    }
    auto shot = screenshotFromUpload(*body);
    if (!shot) {
        sendError(res, 422, shot.message());
        return;
    }
    // The owner and receive time come from the token and the service clock, not from the upload.
    shot->userId = account->id;
    shot->receivedAt = now();
    auto id = m_store->addScreenshot(*shot);
    if (!id) {
        sendStoreError(res, id.error());
        return;
    }
    // 201 with the id the store assigned.
    sendJson(res, 201, OrderedJson{{"id", *id}});
}

// ---------------------------------------------------------------------------------------------
// Inspection and test control

}  // namespace kelvora::devservice
