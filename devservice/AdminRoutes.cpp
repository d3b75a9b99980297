// The token-guarded /admin routes of the local service: what arrived, fault injection, seeding.
#include <httplib.h>

#include "devservice/Answers.h"
#include "devservice/Crypto.h"
#include "devservice/DevService.h"
#include "devservice/Wire.h"

namespace kelvora::devservice {
namespace {

using httplib::Request;
using httplib::Response;

// The "count" field shows how many hits the rule still has left, not the count it was armed with.
// "body" and "contentType" appear only when the rule carries a body.
OrderedJson faultJson(const FaultRule& rule) {
    OrderedJson j;
    j["method"] = rule.method;
    j["path"] = rule.path;
    j["count"] = rule.remaining;
    j["status"] = rule.status;
    j["delayMs"] = rule.delayMs;
    j["phase"] = rule.phase == FaultPhase::Answer ? "answer" : "request";
    if (rule.body) {
        j["body"] = *rule.body;
        j["contentType"] = rule.contentType;
    }
    return j;
}

}  // namespace

// Authorization is checked before the body is parsed, so an unauthorized request never has its
// body read. On either failure the answer has already been written and nothing is returned.
std::optional<Json> DevService::adminObjectBody(const Request& req, Response& res) const {
    if (!authorizeAdmin(req, res)) {
        return std::nullopt;
    }
    return parseObjectBody(req, res);
}

void DevService::adminFaults(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    OrderedJson list = OrderedJson::array();
    for (const FaultRule& rule : m_faults.rules()) {
        list.push_back(faultJson(rule));
    }
    sendJson(res, 200, OrderedJson{{"faults", std::move(list)}});
}

void DevService::adminAddFault(const Request& req, Response& res) {
    auto body = adminObjectBody(req, res);
    if (!body) {
        return;
    }
    FieldReader r(*body, "");
    FaultRule rule;
    // Defaults: any method, stored upper case so "get" matches "GET"; one hit; status 503; no
    // delay; request phase. The content type keeps FaultRule's own default unless the body names
    // one.
    rule.method = upper(r.textOr("method", "*"));
    rule.path = r.text("path");
    rule.remaining = r.integerOr("count", 1);
    const std::int64_t status = r.integerOr("status", 503);
    rule.delayMs = r.integerOr("delayMs", 0);
    const std::string phase = r.textOr("phase", "request");
    rule.body = r.nullableText("body");
    rule.contentType = r.textOr("contentType", rule.contentType);
    // The empty-path check runs only if every field was read, so a missing or mistyped path keeps
    // its own reading error.
    if (r.ok() && rule.path.empty()) {
        r.fail("path", "must not be empty");
    }
    if (rule.remaining < 1) {
        r.fail("count", "must be at least 1");
    }
    // Status 0 is allowed and means the rule only delays. Any other value must be a real HTTP
    // status.
    if (status != 0 && (status < 100 || status > 599)) {
        r.fail("status", "must be 0 (delay only) or an HTTP status from 100 to 599");
    }
    if (rule.delayMs < 0 || rule.delayMs > 600'000) {
        r.fail("delayMs", "must be from 0 to 600000");
    }
    if (phase != "request" && phase != "answer") {
        r.fail("phase", "must be \"request\" or \"answer\"");
    }
    // The phase is set even when invalid, but the 422 below returns before the rule is used.
    rule.phase = phase == "answer" ? FaultPhase::Answer : FaultPhase::Request;
    if (!r.ok()) {
        sendError(res, 422, r.error());
        return;
    }
    // The narrowing cast runs only after validation, when status is 0 or from 100 to 599.
    rule.status = static_cast<int>(status);
    m_faults.add(rule);
    OrderedJson list = OrderedJson::array();
    for (const FaultRule& armed : m_faults.rules()) {
        list.push_back(faultJson(armed));
    }
    // Answers 201 with every armed rule, not just the new one.
    sendJson(res, 201, OrderedJson{{"faults", std::move(list)}});
}

void DevService::adminClearFaults(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    m_faults.clear();
    sendJson(res, 200, OrderedJson{{"faults", OrderedJson::array()}});
}

void DevService::adminSessions(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    auto sessions = m_store->allSessions();
    if (!sessions) {
        sendStoreError(res, sessions.error());
        return;
    }
    const std::string onlyEmail = req.get_param_value("userEmail");
    OrderedJson list = OrderedJson::array();
    for (const OwnedSession& owned : *sessions) {
        if (onlyEmail.empty() || upper(owned.owner.email) == upper(onlyEmail)) {
            list.push_back(storedSessionJson(owned));
        }
    }
    sendJson(res, 200, OrderedJson{{"sessions", std::move(list)}});
}

void DevService::adminSeedSessions(const Request& req, Response& res) {
    auto body = adminObjectBody(req, res);
    if (!body) {
        return;
    }
    FieldReader r(*body, "");
    const std::string email = r.textOr("userEmail", kDemoEmail);
    const Json* items = r.array("sessions", true);
    if (!r.ok()) {
        sendError(res, 422, r.error());
        return;
    }
    // Seed items are converted before the account is looked up, so malformed sessions get a 422
    // without touching the store.
    auto sessions = sessionsFromSeed(*items);
    if (!sessions) {
        sendError(res, 422, sessions.message());
        return;
    }
    // The lookup has two failure levels: a store error answers 500, and a successful lookup with
    // no account answers 422.
    auto owner = m_store->accountByEmail(email);
    if (!owner) {
        sendStoreError(res, owner.error());
        return;
    }
    if (!owner->has_value()) {
        sendError(res, 422, "no account with userEmail " + email);
        return;
    }
    storeSessions(**owner, *sessions, 201, res);
}

void DevService::adminScreenshots(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    auto shots = m_store->allScreenshots();
    if (!shots) {
        sendStoreError(res, shots.error());
        return;
    }
    // Only "full=1" adds the image itself. Otherwise each entry shows its length, SHA-256 and
    // first 16 characters, or the whole image if it is shorter.
    const bool full = req.get_param_value("full") == "1";
    OrderedJson list = OrderedJson::array();
    for (const Screenshot& shot : *shots) {
        OrderedJson j;
        j["id"] = shot.id;
        j["userId"] = shot.userId;
        j["sessionUuid"] = shot.sessionUuid;
        j["projectId"] = shot.projectId;
        j["fileExt"] = shot.fileExt;
        j["timestamp"] = shot.timestamp;
        j["receivedAt"] = shot.receivedAt;
        j["imageLength"] = shot.image.size();
        j["imageSha256"] = sha256Hex(shot.image);
        j["imagePrefix"] = shot.image.substr(0, 16);
        if (full) {
            j["image"] = shot.image;
        }
        list.push_back(std::move(j));
    }
    sendJson(res, 200, OrderedJson{{"screenshots", std::move(list)}});
}

void DevService::adminRequests(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    OrderedJson list = OrderedJson::array();
    for (const RequestEntry& e : m_requests.snapshot()) {
        OrderedJson j;
        j["seq"] = e.seq;
        j["time"] = e.time;
        j["method"] = e.method;
        j["path"] = e.path;
        j["status"] = e.status;
        j["bearer"] = e.bearer;
        // A request that had no app source shows JSON null rather than omitting the key.
        j["appSource"] = e.appSource ? OrderedJson(*e.appSource) : OrderedJson(nullptr);
        j["bodyBytes"] = e.bodyBytes;
        list.push_back(std::move(j));
    }
    sendJson(res, 200, OrderedJson{{"requests", std::move(list)}});
}

void DevService::adminClearRequests(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    m_requests.clear();
    sendJson(res, 200, OrderedJson{{"requests", OrderedJson::array()}});
}

void DevService::adminExpireAccessTokens(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    // Tokens are expired relative to the service's current time, and the answer reports how many
    // the store changed.
    auto count = m_store->expireAccessTokens(now());
    if (!count) {
        sendStoreError(res, count.error());
        return;
    }
    sendJson(res, 200, OrderedJson{{"expired", *count}});
}

void DevService::adminRevokeRefreshTokens(const Request& req, Response& res) {
    if (!authorizeAdmin(req, res)) {
        return;
    }
    auto count = m_store->revokeRefreshTokens();
    if (!count) {
        sendStoreError(res, count.error());
        return;
    }
    sendJson(res, 200, OrderedJson{{"revoked", *count}});
}

void DevService::adminCreateUser(const Request& req, Response& res) {
    auto body = adminObjectBody(req, res);
    if (!body) {
        return;
    }
    FieldReader r(*body, "");
    const std::string email = r.text("email");
    const std::string password = r.text("password");
    const std::string name = r.textOr("name", email.substr(0, email.find('@')));
    const Json* projectIds = r.array("projectIds", false);
    // When both fields are bad, the password error is the one reported.
    if (r.ok() && (email.find('@') == std::string::npos || password.empty())) {
        r.fail(password.empty() ? "password" : "email",
               password.empty() ? "must not be empty" : "must be an e-mail address");
    }
    std::vector<std::string> ids;
    if (r.ok() && projectIds != nullptr) {
        auto known = m_store->allProjects();
        if (!known) {
            sendStoreError(res, known.error());
            return;
        }
        // Each id must be a string that names an existing project. The first bad id stops the
        // loop, and its JSON form goes into the message.
        for (const Json& id : *projectIds) {
            const bool exists = id.is_string() &&
                                std::any_of(known->begin(), known->end(),
                                            [&](const Project& p) { return p.id == id.get<std::string>(); });
            if (!exists) {
                r.fail("projectIds", "holds an unknown project id: " + id.dump());
                break;
            }
            ids.push_back(id.get<std::string>());
        }
        // An explicit empty array is rejected. Omitting the field leaves `ids` empty, and that
        // empty list goes to createAccount.
        if (ids.empty() && r.ok()) {
            r.fail("projectIds", "must name at least one project (omit it for all projects)");
        }
    }
    if (!r.ok()) {
        sendError(res, 422, r.error());
        return;
    }
    auto account = m_store->createAccount(email, name, password, ids);
    if (!account) {
        sendStoreError(res, account.error());
        return;
    }
    // The store reports an existing e-mail as a successful result with no account, which answers
    // 409.
    if (!account->has_value()) {
        sendError(res, 409, "an account with email " + email + " already exists");
        return;
    }
    auto projects = m_store->projectsOf((*account)->id);
    OrderedJson projectList = OrderedJson::array();
    // If the projects of the new account cannot be read, the answer lists none instead of failing
    // the request.
    for (const Project& p : projects ? *projects : std::vector<Project>{}) {
        projectList.push_back(p.id);
    }
    OrderedJson answer;
    answer["account"] = accountJson(**account);
    answer["projectIds"] = std::move(projectList);
    sendJson(res, 201, answer);
}

}  // namespace kelvora::devservice
