/*
 * Runs the development HTTP service in-process and checks it through real HTTP calls. The fixture
 * starts a DevService on a free port, with a database file in a temporary directory, the admin
 * token and a clock read from m_now. It restarts the service when a test needs a different config,
 * and tests advance m_now to expire tokens. Desktop calls carry a bearer access token obtained
 * from login, and admin calls carry the X-Admin-Token header. The admin routes both seed data and
 * inspect what the desktop routes stored, faulted or logged.
 */
#include "devservice/DevService.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace kelvora::devservice {
namespace {

using nlohmann::json;

// Sent by admin() and the only value the admin routes accept; AdminEndpointsNeedTheAdminToken
// shows that any other value gets 403.
constexpr const char* kAdminToken = "test-admin-token";
// The service's clock is pinned to Wednesday 2024-05-15 10:00:00 UTC (and its local time is UTC),
// so "today" and "this week" have known bounds.
constexpr std::int64_t kNow = 1'715'767'200'000;
constexpr std::int64_t kHourMs = 3'600'000;
// Local midnight of the pinned Wednesday, ten hours before kNow.
constexpr std::int64_t kTodayStart = kNow - 10 * kHourMs;
// Monday 00:00 of the same week, 48 hours before kTodayStart.
constexpr std::int64_t kWeekStart = kTodayStart - 48 * kHourMs;

// Parses without exceptions: a body that is not JSON gives a discarded value and a failed request
// gives null, so callers can index the result in either case.
json bodyOf(const httplib::Result& res) {
    return res ? json::parse(res->body, nullptr, false) : json();
}

httplib::Headers bearer(const std::string& token) {
    // The x-app-source header is what the request log reports as appSource.
    return {{"Authorization", "Bearer " + token}, {"x-app-source", "desktop"}};
}

httplib::Headers admin() {
    return {{"X-Admin-Token", kAdminToken}};
}

/// A session payload with every key the desktop client sends.
json sessionPayload(const std::string& uuid, const std::string& projectId, std::int64_t start,
                    std::optional<std::int64_t> end, std::int64_t deducted = 0) {
    // With no end, the session is active and its endTime is null. deducted fills both idleSeconds
    // and deductedSeconds, and the event counts are always 12 and 34.
    return json{{"uuid", uuid},
                {"projectId", projectId},
                {"projectType", "Project"},
                {"durationMinutes", 0},
                {"targetName", nullptr},
                {"startTime", start},
                {"endTime", end ? json(*end) : json(nullptr)},
                {"isActive", !end.has_value()},
                {"idleSeconds", deducted},
                {"deductedSeconds", deducted},
                {"keyboardEvents", 12},
                {"mouseEvents", 34}};
}

class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override { start(config()); }
    // Stopping only when a service exists covers a start that failed in SetUp.
    void TearDown() override {
        if (m_service) {
            m_service->stop();
        }
    }

    ServiceConfig config() {
        ServiceConfig c;
        // Port 0 lets the system pick a free port, which every client reads back through port().
        c.port = 0;
        c.dbPath = (m_dir / "devservice.db").string();
        c.adminToken = kAdminToken;
        c.maxBodyBytes = 256 * 1024;
        c.accessTtlSeconds = 60;
        // Offset 0 makes local time UTC, which kTodayStart and kWeekStart rely on.
        c.tzOffsetMinutes = 0;
        c.logRequests = false;
        // The clock captures this, so a config copy must not outlive the fixture. Each call reads
        // m_now at that moment, which is how tests move time forward.
        c.clock = [this] { return m_now.load(); };
        return c;
    }

    void start(ServiceConfig c) {
        // The running service is stopped before its replacement is built. For copies of config(),
        // the replacement opens the same database file, which the restart test depends on.
        if (m_service) {
            m_service->stop();
        }
        m_service = std::make_unique<DevService>(std::move(c));
        const auto started = m_service->start();
        // An ASSERT inside a void helper only returns from start; the calling test goes on unless
        // it checks for a fatal failure.
        ASSERT_TRUE(started) << started.message();
    }

    // A fresh client per call, aimed at whatever port the current service holds.
    httplib::Client client() const { return httplib::Client("127.0.0.1", m_service->port()); }

    httplib::Result post(const std::string& path, const json& body,
                         const httplib::Headers& headers = {}) const {
        return client().Post(path, headers, body.dump(), "application/json");
    }

    /// Signs in as the demo user; returns the "credentials" object.
    json signIn(const std::string& password = kDefaultDemoPassword) const {
        auto res = post("/v1/auth/login", {{"email", kDemoEmail}, {"password", password}});
        // EXPECT rather than ASSERT lets the helper return a value; when the login fails, the
        // result is null json.
        EXPECT_TRUE(res && res->status == 200);
        return bodyOf(res)["credentials"];
    }

    std::string accessToken() const { return signIn()["access"]["token"].get<std::string>(); }

    // Scans the project list for the id and returns null json when the id is absent, so a later
    // get<double>() on a missing project throws instead of passing.
    json project(const std::string& token, const std::string& id) const {
        const json results =
            bodyOf(client().Get("/v1/desktop/projects?projectType=kelvora", bearer(token)))["results"];
        for (const json& p : results) {
            if (p["id"] == id) {
                return p;
            }
        }
        return {};
    }

    test::TempDir m_dir;
    // Atomic because the clock lambda reads it on server threads while the test thread changes it.
    std::atomic<std::int64_t> m_now{kNow};
    // Declared last, so it is destroyed before m_now and m_dir, which its clock and database use.
    std::unique_ptr<DevService> m_service;
};

TEST_F(DevServiceTest, LoginAnswersAccountAndCredentialsAndRefusesWrongPasswords) {
    auto ok = post("/v1/auth/login", {{"email", kDemoEmail}, {"password", kDefaultDemoPassword}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200);
    const json body = bodyOf(ok);
    // The account object holds no token; the access and refresh tokens are two different strings.
    EXPECT_EQ(body["account"], (json{{"id", "usr-demo"}, {"name", "Demo User"}, {"email", kDemoEmail}}));
    EXPECT_TRUE(body["credentials"]["access"]["token"].is_string());
    EXPECT_TRUE(body["credentials"]["refresh"]["token"].is_string());
    EXPECT_NE(body["credentials"]["access"]["token"], body["credentials"]["refresh"]["token"]);

    // A wrong password and an unknown email both get the same 401 with a string error.
    for (const json& wrong : {json{{"email", kDemoEmail}, {"password", "nope"}},
                              json{{"email", "nobody@kelvora.test"}, {"password", kDefaultDemoPassword}}}) {
        auto res = post("/v1/auth/login", wrong);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_TRUE(bodyOf(res)["error"].is_string());
    }
}

TEST_F(DevServiceTest, DesktopEndpointsNeedALiveBearerToken) {
    struct Call {
        const char* method;
        const char* path;
    };
    // Each desktop route is tried with no Authorization, an unknown bearer token and a non-Bearer
    // scheme. POSTs send an empty array, so a 401 on the screenshot route also shows that
    // authentication is checked before the body.
    const Call calls[] = {{"GET", "/v1/desktop/projects?projectType=kelvora"},
                          {"GET", "/v1/desktop/projects/prj-website/work-break-policy"},
                          {"GET", "/v1/desktop/sessions/today"},
                          {"POST", "/v1/desktop/sessions"},
                          {"POST", "/v1/desktop/screenshots"}};
    for (const Call& call : calls) {
        for (const httplib::Headers& headers :
             {httplib::Headers{{"x-app-source", "desktop"}}, bearer("forged"),
              httplib::Headers{{"Authorization", "Basic abc"}}}) {
            auto res = std::string(call.method) == "GET"
                           ? client().Get(call.path, headers)
                           : client().Post(call.path, headers, "[]", "application/json");
            ASSERT_TRUE(res) << call.path;
            EXPECT_EQ(res->status, 401) << call.method << " " << call.path;
            EXPECT_TRUE(bodyOf(res)["error"].is_string()) << call.path;
        }
    }

    auto res = client().Get("/v1/desktop/projects?projectType=kelvora", bearer(accessToken()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Read with key order kept: the project form has a fixed key order.
    const auto results = nlohmann::ordered_json::parse(res->body)["results"];
    // At least four projects are listed for the demo user; only the first one's key order is
    // checked.
    ASSERT_GE(results.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& item : results[0].items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "weeklyLimitHours", "dailyLimitHours",
                                              "screenshotsEnabled", "totalHoursThisWeek"}));
}

TEST_F(DevServiceTest, AccessTokensExpireByLifetimeAndByTheAdminSwitch) {
    const std::string token = accessToken();
    const auto projectsWith = [&](const std::string& t) {
        auto res = client().Get("/v1/desktop/projects", bearer(t));
        return res ? res->status : -1;
    };
    EXPECT_EQ(projectsWith(token), 200);
    // 61 s is one second past the 60 s lifetime set in config().
    m_now += 61'000;  // the configured lifetime is 60 s
    EXPECT_EQ(projectsWith(token), 401);

    const std::string fresh = accessToken();
    EXPECT_EQ(projectsWith(fresh), 200);
    // The admin switch ends every access token issued so far, including one obtained after the
    // clock moved.
    auto expired = post("/admin/expire-access-tokens", json::object(), admin());
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 200);
    EXPECT_EQ(projectsWith(fresh), 401);
}

TEST_F(DevServiceTest, RefreshRotatesTokensAndRefusesAUsedRefreshToken) {
    const json first = signIn();
    const std::string firstRefresh = first["refresh"]["token"];

    auto refreshed = post("/v1/auth/refresh-tokens", {{"refreshToken", firstRefresh}});
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200);
    const json second = bodyOf(refreshed)["credentials"];
    const std::string secondAccess = second["access"]["token"];
    const std::string secondRefresh = second["refresh"]["token"];
    // Refresh returns a new pair, and the new access token works at once.
    EXPECT_NE(secondRefresh, firstRefresh);
    EXPECT_NE(secondAccess, first["access"]["token"]);
    EXPECT_EQ(client().Get("/v1/desktop/projects", bearer(secondAccess))->status, 200);

    // The refresh token already used and one never issued are both refused.
    for (const std::string& stale : {firstRefresh, std::string("never-issued")}) {
        auto res = post("/v1/auth/refresh-tokens", {{"refreshToken", stale}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    EXPECT_EQ(post("/v1/auth/refresh-tokens", {{"refreshToken", secondRefresh}})->status, 200);
    // The second refresh token works exactly once, just like the first.
    EXPECT_EQ(post("/v1/auth/refresh-tokens", {{"refreshToken", secondRefresh}})->status, 401);
}

TEST_F(DevServiceTest, BulkUploadReplacesSessionsByUuidAndFeedsTheWeeklyTotal) {
    const std::string token = accessToken();
    json withLogs = sessionPayload("a", "prj-website", kWeekStart + 9 * kHourMs, kWeekStart + 11 * kHourMs);
    withLogs["activityLogs"] = {{{"timestamp", kWeekStart + 9 * kHourMs},
                                 {"appName", "Editor"},
                                 {"windowTitle", "x"},
                                 {"url", nullptr}},
                                {{"timestamp", kWeekStart + 10 * kHourMs},
                                 {"appName", "Browser"},
                                 {"windowTitle", "y"},
                                 {"url", "https://example.test/"}}};
    json breakSession =
        sessionPayload("brk", "prj-website", kTodayStart + kHourMs, kTodayStart + 2 * kHourMs);
    breakSession["projectType"] = "WorkBreakPolicy";
    // The expected weekly total is 3.0 h. "a" runs 9:00 to 11:00 on Monday, giving 2 h. "b" runs
    // 1.5 h less 1800 s, giving 1 h. "old" starts before kWeekStart and is left out. The break
    // session is not counted as project time.
    const json batch = {
        withLogs,
        // 1.5 h with 30 minutes deducted: 1 h.
        sessionPayload("b", "prj-website", kTodayStart + 3 * kHourMs, kTodayStart + 4 * kHourMs + kHourMs / 2,
                       1800),
        // Started before Monday 00:00: last week's.
        sessionPayload("old", "prj-website", kWeekStart - 2 * kHourMs, kWeekStart + kHourMs),
        breakSession,
    };
    auto res = post("/v1/desktop/sessions", batch, bearer(token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_DOUBLE_EQ(project(token, "prj-website")["totalHoursThisWeek"].get<double>(), 3.0);

    // Re-sent with a later end and one different activity log: replaced, not added.
    json resent = sessionPayload("a", "prj-website", kWeekStart + 9 * kHourMs, kWeekStart + 13 * kHourMs);
    resent["activityLogs"] = {{{"timestamp", kWeekStart + 12 * kHourMs},
                               {"appName", "Terminal"},
                               {"windowTitle", "z"},
                               {"url", nullptr}}};
    ASSERT_EQ(post("/v1/desktop/sessions", json::array({resent}), bearer(token))->status, 200);
    EXPECT_DOUBLE_EQ(project(token, "prj-website")["totalHoursThisWeek"].get<double>(), 5.0);

    const json stored = bodyOf(client().Get("/admin/sessions", admin()))["sessions"];
    // Four rows remain, a, b, old and brk; the resent "a" replaced its row and its activity logs.
    ASSERT_EQ(stored.size(), 4u);
    const auto a = std::find_if(stored.begin(), stored.end(), [](const json& s) { return s["uuid"] == "a"; });
    ASSERT_NE(a, stored.end());
    EXPECT_EQ((*a)["endTime"], kWeekStart + 13 * kHourMs);
    EXPECT_EQ((*a)["userEmail"], kDemoEmail);
    EXPECT_EQ((*a)["keyboardEvents"], 12);
    ASSERT_EQ((*a)["activityLogs"].size(), 1u);
    EXPECT_EQ((*a)["activityLogs"][0]["appName"], "Terminal");
}

TEST_F(DevServiceTest, ASessionUuidBelongsToOneAccount) {
    ASSERT_EQ(
        post("/admin/users", {{"email", "other@kelvora.test"}, {"password", "other-pw"}}, admin())->status,
        201);
    const std::string otherToken =
        bodyOf(post("/v1/auth/login", {{"email", "other@kelvora.test"},
                                       {"password", "other-pw"}}))["credentials"]["access"]["token"];
    const json mine =
        json::array({sessionPayload("shared", "prj-website", kTodayStart, kTodayStart + kHourMs)});
    // The demo account stores "shared" first, which ties that uuid to it.
    ASSERT_EQ(post("/v1/desktop/sessions", mine, bearer(accessToken()))->status, 200);

    const json theirs =
        json::array({sessionPayload("new", "prj-website", kTodayStart, kTodayStart + kHourMs),
                     sessionPayload("shared", "prj-website", kTodayStart, kTodayStart + kHourMs)});
    auto res = post("/v1/desktop/sessions", theirs, bearer(otherToken));
    ASSERT_TRUE(res);
    // The other account reuses "shared", so its whole batch is refused with 409.
    EXPECT_EQ(res->status, 409);
    // All or nothing: the first session of the refused batch was not kept either.
    EXPECT_EQ(bodyOf(client().Get("/admin/sessions", admin()))["sessions"].size(), 1u);
}

TEST_F(DevServiceTest, TodaysSessionsAreTheCallersSessionsStartedSinceLocalMidnight) {
    ASSERT_EQ(
        post("/admin/users", {{"email", "other@kelvora.test"}, {"password", "other-pw"}}, admin())->status,
        201);
    // Seeded through the admin route. yesterday-late starts one millisecond before midnight,
    // tomorrow starts at the next midnight, and not-mine belongs to the other account, so only
    // midnight and running may come back.
    const json seedDemo = {
        {"userEmail", kDemoEmail},
        {"sessions",
         {{{"uuid", "yesterday-late"}, {"projectId", "prj-website"}, {"startTime", kTodayStart - 1}},
          {{"uuid", "running"},
           {"projectId", "prj-mobile"},
           {"startTime", kTodayStart + 9 * kHourMs},
           {"isActive", true}},
          {{"uuid", "midnight"},
           {"projectId", "pol-coffee"},
           {"projectType", "WorkBreakPolicy"},
           {"durationMinutes", 15},
           {"targetName", "Coffee"},
           {"startTime", kTodayStart},
           {"endTime", kTodayStart + 900'000},
           {"idleSeconds", 5},
           {"deductedSeconds", 3}},
          {{"uuid", "tomorrow"}, {"projectId", "prj-website"}, {"startTime", kTodayStart + 24 * kHourMs}}}}};
    ASSERT_EQ(post("/admin/sessions/today", seedDemo, admin())->status, 201);
    const json seedOther = {
        {"userEmail", "other@kelvora.test"},
        {"sessions",
         {{{"uuid", "not-mine"}, {"projectId", "prj-website"}, {"startTime", kTodayStart + kHourMs}}}}};
    ASSERT_EQ(post("/admin/sessions/today", seedOther, admin())->status, 201);

    auto res = client().Get("/v1/desktop/sessions/today", bearer(accessToken()));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json today = bodyOf(res);
    // The two answers arrive in start order here, midnight before running. running was seeded with
    // few fields and comes back with a null endTime and isActive true. Both carry the account's
    // userId and organizationId.
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0], (json{{"uuid", "midnight"},
                              {"projectId", "pol-coffee"},
                              {"projectType", "WorkBreakPolicy"},
                              {"durationMinutes", 15},
                              {"targetName", "Coffee"},
                              {"userId", "usr-demo"},
                              {"organizationId", "org-demo"},
                              {"startTime", kTodayStart},
                              {"endTime", kTodayStart + 900'000},
                              {"isActive", false},
                              {"idleSeconds", 5},
                              {"deductedSeconds", 3}}));
    EXPECT_EQ(today[1]["uuid"], "running");
    EXPECT_TRUE(today[1]["endTime"].is_null());
    EXPECT_EQ(today[1]["isActive"], true);
}

TEST_F(DevServiceTest, BreakPoliciesOnlyForProjectsAssignedToTheCaller) {
    const std::string token = accessToken();
    const auto policies = [&](const std::string& t, const std::string& projectId) {
        return client().Get("/v1/desktop/projects/" + projectId + "/work-break-policy", bearer(t));
    };
    auto website = policies(token, "prj-website");
    ASSERT_TRUE(website);
    ASSERT_EQ(website->status, 200);
    const json list = bodyOf(website);
    // The website project has three policies, and the unpaid and zero-duration ones are returned
    // as given.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (json{{"id", "pol-coffee"}, {"name", "Coffee"}, {"duration", 15}, {"paid", true}}));
    EXPECT_EQ(list[1]["paid"], false);
    EXPECT_EQ(list[2]["duration"], 0);
    // An assigned project without policies answers an empty array, while an unknown id answers
    // 404.
    EXPECT_EQ(bodyOf(policies(token, "prj-research")), json::array());
    EXPECT_EQ(policies(token, "prj-unknown")->status, 404);

    auto created =
        post("/admin/users",
             {{"email", "mobile@kelvora.test"}, {"password", "pw"}, {"projectIds", {"prj-mobile"}}}, admin());
    ASSERT_EQ(created->status, 201);
    const std::string mobileToken =
        bodyOf(post("/v1/auth/login", {{"email", "mobile@kelvora.test"},
                                       {"password", "pw"}}))["credentials"]["access"]["token"];
    // For a user assigned only prj-mobile, prj-website answers 404 just like an unknown project,
    // and that user's project list holds one entry.
    EXPECT_EQ(policies(mobileToken, "prj-website")->status, 404);
    EXPECT_EQ(policies(mobileToken, "prj-mobile")->status, 200);
    EXPECT_EQ(bodyOf(client().Get("/v1/desktop/projects", bearer(mobileToken)))["results"].size(), 1u);
}

TEST_F(DevServiceTest, ScreenshotsAreKeptExactlyAsReceived) {
    // The image is sent and compared as an opaque string; nothing here looks inside it.
    const std::string image = "UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAQAcJaQAA3AA/v3AgAA=";
    const json shot = {{"fileExt", "webp"},
                       {"image", image},
                       {"projectId", "prj-website"},
                       {"sessionUuid", "s-1"},
                       {"timestamp", kNow - 5000}};
    auto res = post("/v1/desktop/screenshots", shot, bearer(accessToken()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);

    // The plain listing summarizes the image by its length, its first 16 characters and a SHA-256,
    // without the image itself. full=1 adds the image, and the hash stays the same.
    const json brief = bodyOf(client().Get("/admin/screenshots", admin()))["screenshots"];
    ASSERT_EQ(brief.size(), 1u);
    EXPECT_EQ(brief[0]["imageLength"], image.size());
    EXPECT_EQ(brief[0]["imagePrefix"], image.substr(0, 16));
    EXPECT_EQ(brief[0]["sessionUuid"], "s-1");
    EXPECT_EQ(brief[0]["timestamp"], kNow - 5000);
    EXPECT_FALSE(brief[0].contains("image"));
    const json full = bodyOf(client().Get("/admin/screenshots?full=1", admin()))["screenshots"];
    EXPECT_EQ(full[0]["image"], image);
    EXPECT_EQ(full[0]["imageSha256"], brief[0]["imageSha256"]);
}

TEST_F(DevServiceTest, FaultSwitchFailsTheNextMatchingCallsThenServes) {
    const std::string token = accessToken();
    // The next two POSTs to the screenshot route will get 503.
    const json fault = {
        {"method", "POST"}, {"path", "/v1/desktop/screenshots"}, {"count", 2}, {"status", 503}};
    ASSERT_EQ(post("/admin/faults", fault, admin())->status, 201);
    const json shot = {{"fileExt", "webp"},
                       {"image", "AA=="},
                       {"projectId", "prj-website"},
                       {"sessionUuid", "s"},
                       {"timestamp", 1}};

    // Other routes and methods do not use up the fault.
    EXPECT_EQ(client().Get("/v1/desktop/screenshots", bearer(token))->status, 404);
    // The 404 above is the no-route answer for a GET on that path. With this POST to another
    // route, the fault still has both uses left for the loop below.
    EXPECT_EQ(post("/v1/desktop/sessions", json::array(), bearer(token))->status, 200);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(post("/v1/desktop/screenshots", shot, bearer(token))->status);
    }
    // The fault is used up by the first two matching posts, and only the third one was stored, as
    // the screenshot count of 1 shows.
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 201}));
    EXPECT_EQ(bodyOf(client().Get("/admin/screenshots", admin()))["screenshots"].size(), 1u);

    // A fault answers before authentication, so a 401 can be injected for a valid token.
    ASSERT_EQ(
        post("/admin/faults", {{"path", "/v1/desktop/sessions/today"}, {"status", 401}}, admin())->status,
        201);
    // Neither fault names a method. The one without a count is gone after a single match, which
    // leaves only the projects fault listed.
    ASSERT_EQ(post("/admin/faults", {{"path", "/v1/desktop/projects"}, {"count", 5}}, admin())->status, 201);
    EXPECT_EQ(client().Get("/v1/desktop/sessions/today", bearer(token))->status, 401);
    EXPECT_EQ(bodyOf(client().Get("/admin/faults", admin()))["faults"].size(), 1u);
    // Deleting the list removes the unused projects fault, so the next projects call is served.
    ASSERT_EQ(client().Delete("/admin/faults", admin())->status, 200);
    EXPECT_EQ(client().Get("/v1/desktop/projects", bearer(token))->status, 200);
}

TEST_F(DevServiceTest, DelayOnlyFaultHoldsTheCallThenServesIt) {
    const std::string token = accessToken();
    // Status 0 with only delayMs holds the call for 2 s and then serves it normally.
    ASSERT_EQ(
        post("/admin/faults", {{"path", "/v1/desktop/projects"}, {"status", 0}, {"delayMs", 2000}}, admin())
            ->status,
        201);
    httplib::Client impatient = client();
    // A 200 ms read timeout, far below the 2 s delay, makes the client give up with a read error.
    impatient.set_read_timeout(0, 200'000);
    auto held = impatient.Get("/v1/desktop/projects", bearer(token));
    EXPECT_FALSE(held);
    EXPECT_EQ(held.error(), httplib::Error::Read);
    // The abandoned call still used up the fault, so the next call is served without delay.
    EXPECT_EQ(bodyOf(client().Get("/admin/faults", admin()))["faults"], json::array());
    EXPECT_EQ(client().Get("/v1/desktop/projects", bearer(token))->status, 200);
}

TEST_F(DevServiceTest, AnswerFaultsKeepTheEffectAndRawBodiesAreSentAsTheyAre) {
    const std::string token = accessToken();
    // The upload is stored, then its answer is replaced: the client cannot tell it was kept.
    ASSERT_EQ(post("/admin/faults", {{"path", "/v1/desktop/sessions"}, {"phase", "answer"}, {"status", 504}},
                   admin())
                  ->status,
              201);
    auto lost = post("/v1/desktop/sessions",
                     json::array({sessionPayload("s-kept", "prj-website", 1000, 2000)}), bearer(token));
    ASSERT_TRUE(lost);
    // The session was stored even though the client saw 504.
    EXPECT_EQ(lost->status, 504);
    EXPECT_EQ(bodyOf(client().Get("/admin/sessions", admin()))["sessions"].size(), 1u);

    // A body given with the fault is the whole answer, whatever it holds.
    ASSERT_EQ(post("/admin/faults",
                   {{"path", "/v1/auth/refresh-tokens"},
                    {"status", 200},
                    {"body", "<html>gateway</html>"},
                    {"contentType", "text/html"}},
                   admin())
                  ->status,
              201);
    auto garbage = post("/v1/auth/refresh-tokens", {{"refreshToken", "x"}});
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 200);
    // The fault's body and content type replace the whole answer, even with status 200.
    EXPECT_EQ(garbage->body, "<html>gateway</html>");
    EXPECT_EQ(garbage->get_header_value("Content-Type"), "text/html");

    // A phase is "request" (the default) or "answer".
    EXPECT_EQ(post("/admin/faults", {{"path", "/x"}, {"phase", "later"}}, admin())->status, 422);
}

TEST_F(DevServiceTest, AdminEndpointsNeedTheAdminToken) {
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // No token gets 401, a wrong admin token 403, and a user's bearer token 401, so desktop tokens
    // do not open admin routes.
    const Case cases[] = {{{}, 401}, {{{"X-Admin-Token", "guess"}}, 403}, {bearer(accessToken()), 401}};
    for (const Case& c : cases) {
        EXPECT_EQ(client().Get("/admin/sessions", c.headers)->status, c.status);
        EXPECT_EQ(client().Post("/admin/expire-access-tokens", c.headers, "{}", "application/json")->status,
                  c.status);
        EXPECT_EQ(client()
                      .Post("/admin/faults", c.headers, R"({"path":"/v1/auth/login"})", "application/json")
                      ->status,
                  c.status);
    }
    // The refused POSTs to /admin/faults registered nothing.
    EXPECT_EQ(bodyOf(client().Get("/admin/faults", admin()))["faults"], json::array());

    ServiceConfig withoutAdmin = config();
    // With no admin token configured, the admin routes do not exist at all: they answer 404 with a
    // JSON error even when the right header is sent.
    withoutAdmin.adminToken.reset();
    start(withoutAdmin);
    auto res = client().Get("/admin/sessions", admin());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(bodyOf(res)["error"].is_string());
}

TEST_F(DevServiceTest, BadRequestsGetJsonErrorsNamingTheProblem) {
    const std::string token = accessToken();
    json missingStart = sessionPayload("x", "prj-website", kTodayStart, std::nullopt);
    missingStart.erase("startTime");
    json stringFlag = sessionPayload("y", "prj-website", kTodayStart, std::nullopt);
    stringFlag["isActive"] = "yes";
    json badLog = sessionPayload("z", "prj-website", kTodayStart, std::nullopt);
    badLog["activityLogs"] = {{{"timestamp", 1}, {"windowTitle", "t"}}};
    // good comes first in the missingStart batch, so the empty session list checked below shows
    // that a partly valid batch is refused whole.
    const json good = sessionPayload("ok", "prj-website", kTodayStart, std::nullopt);

    struct Case {
        const char* path;
        std::string body;
        int status;
        const char* mentions;
    };
    // Malformed JSON gets 400, and wrong shapes or types get 422. Errors name the field in quotes
    // and give its place in the batch, as [1] or [0].activityLogs[0]. The 300 KiB body exceeds the
    // 256 KiB maxBodyBytes from config() and gets 413, and an unknown route gets 404.
    const Case cases[] = {
        {"/v1/auth/login", R"({"email": "demo@kelvora.test", )", 400, "malformed JSON"},
        {"/v1/auth/login", R"({"email": "demo@kelvora.test"})", 422, "\"password\""},
        {"/v1/auth/login", R"(["demo@kelvora.test"])", 422, "JSON object"},
        {"/v1/auth/refresh-tokens", R"({"refreshToken": 5})", 422, "\"refreshToken\""},
        {"/v1/desktop/sessions", R"({"uuid": "x"})", 422, "array"},
        {"/v1/desktop/sessions", json::array({good, missingStart}).dump(), 422, "\"startTime\" at [1]"},
        {"/v1/desktop/sessions", json::array({stringFlag}).dump(), 422, "\"isActive\""},
        {"/v1/desktop/sessions", json::array({badLog}).dump(), 422, "\"appName\" at [0].activityLogs[0]"},
        {"/v1/desktop/screenshots", R"({"fileExt": "webp"})", 422, "\"image\""},
        {"/v1/desktop/sessions", std::string(300 * 1024, ' '), 413, "exceeds"},
        {"/v1/nowhere", "{}", 404, "no route"},
    };
    for (const Case& c : cases) {
        auto res = client().Post(c.path, bearer(token), c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.mentions;
        const json body = bodyOf(res);
        ASSERT_TRUE(body.contains("error")) << res->body;
        EXPECT_NE(body["error"].get<std::string>().find(c.mentions), std::string::npos) << body["error"];
    }
    // Nothing of the refused batches was stored, and the service still answers.
    EXPECT_EQ(bodyOf(client().Get("/admin/sessions", admin()))["sessions"], json::array());
    // The service keeps answering after all the refused requests.
    EXPECT_EQ(client().Get("/v1/desktop/sessions/today", bearer(token))->status, 200);
}

TEST_F(DevServiceTest, CorsAnswersPreflightAndTagsResponsesForAllowedOriginsOnly) {
    // Both allowed origins are echoed back on the preflight and on an ordinary POST. The search
    // for allowed headers is case-sensitive, so the three header names must appear spelled exactly
    // as here.
    for (const char* origin : {"app://localhost", "http://localhost:1420"}) {
        auto pre =
            client().Options("/v1/desktop/projects", {{"Origin", origin},
                                                      {"Access-Control-Request-Method", "GET"},
                                                      {"Access-Control-Request-Headers", "authorization"}});
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 204) << origin;
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), origin);
        const std::string allowed = pre->get_header_value("Access-Control-Allow-Headers");
        for (const char* header : {"Authorization", "Content-Type", "x-app-source"}) {
            EXPECT_NE(allowed.find(header), std::string::npos) << header;
        }
        auto res = client().Post("/v1/auth/login", {{"Origin", origin}}, R"({"email":"a@b","password":"c"})",
                                 "application/json");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    }
    // A preflight from an origin that is not allowed is refused with 403 and no allow header. A
    // plain GET from that origin is answered but carries no allow header.
    auto foreign = client().Options("/v1/desktop/projects", {{"Origin", "https://evil.test"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
    auto plain = client().Get("/v1/desktop/projects", {{"Origin", "https://evil.test"}});
    EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
}

TEST_F(DevServiceTest, RequestLogShowsThatATokenCameButNeverTheToken) {
    const json credentials = signIn();
    const std::string token = credentials["access"]["token"];
    ASSERT_EQ(client().Get("/v1/desktop/sessions/today", bearer(token))->status, 200);
    ASSERT_EQ(post("/v1/auth/refresh-tokens", {{"refreshToken", credentials["refresh"]["token"]}})->status,
              200);

    auto res = client().Get("/admin/requests", admin());
    ASSERT_TRUE(res);
    const json log = bodyOf(res)["requests"];
    // Three entries are logged: the login inside signIn, the today call and the refresh.
    ASSERT_EQ(log.size(), 3u);  // inspection calls themselves are not listed
    auto entry = [&log](const std::string& path) {
        for (const auto& e : log) {
            if (e["path"] == path) {
                return e;
            }
        }
        return json();
    };
    const json login = entry("/v1/auth/login");
    const json today = entry("/v1/desktop/sessions/today");
    // The log records only whether a bearer token came, never its value.
    EXPECT_EQ(login["bearer"], false);
    EXPECT_EQ(today["method"], "GET");
    EXPECT_EQ(today["status"], 200);
    EXPECT_EQ(today["bearer"], true);
    EXPECT_EQ(today["appSource"], "desktop");
    // The raw log body is searched, so neither token nor the demo password may appear anywhere in
    // it.
    EXPECT_EQ(res->body.find(token), std::string::npos);
    EXPECT_EQ(res->body.find(credentials["refresh"]["token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(res->body.find(kDefaultDemoPassword), std::string::npos);
}

TEST_F(DevServiceTest, ConcurrentUploadsAreAllStored) {
    const std::string token = accessToken();
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 4; ++t) {
        // Four threads, each with its own client, each upload ten one-minute sessions with
        // distinct uuids t0-0 to t3-9. The token is captured by reference and stays alive until
        // the joins below.
        uploaders.emplace_back([&, t] {
            httplib::Client c = client();
            for (int i = 0; i < 10; ++i) {
                const json batch =
                    json::array({sessionPayload("t" + std::to_string(t) + "-" + std::to_string(i),
                                                "prj-mobile", kTodayStart, kTodayStart + 60'000)});
                auto res = c.Post("/v1/desktop/sessions", bearer(token), batch.dump(), "application/json");
                EXPECT_TRUE(res && res->status == 200);
            }
        });
    }
    for (auto& u : uploaders) {
        u.join();
    }
    EXPECT_EQ(bodyOf(client().Get("/admin/sessions", admin()))["sessions"].size(), 40u);
    // 40 sessions of 60'000 ms each make 40 minutes, which is 40/60 h on prj-mobile this week.
    EXPECT_DOUBLE_EQ(project(token, "prj-mobile")["totalHoursThisWeek"].get<double>(), 40.0 / 60.0);
}

TEST_F(DevServiceTest, StoreSurvivesRestartAndTheDemoPasswordFollowsItsSetting) {
    ASSERT_EQ(post("/v1/desktop/sessions",
                   json::array({sessionPayload("kept", "prj-website", kTodayStart, kTodayStart + kHourMs)}),
                   bearer(accessToken()))
                  ->status,
              200);
    // config() reuses m_dir, so the restarted service opens the same database file.
    ServiceConfig changed = config();
    changed.demoPassword = "changed-password";
    start(changed);

    // The changed demoPassword takes over, and the default one is refused.
    EXPECT_EQ(post("/v1/auth/login", {{"email", kDemoEmail}, {"password", kDefaultDemoPassword}})->status,
              401);
    const std::string token = signIn("changed-password")["access"]["token"];
    EXPECT_EQ(bodyOf(client().Get("/v1/desktop/projects", bearer(token)))["results"].size(), 5u);
    // The session stored before the restart is still among today's, and the project list holds 5
    // entries.
    EXPECT_EQ(bodyOf(client().Get("/v1/desktop/sessions/today", bearer(token))).size(), 1u);
}

TEST_F(DevServiceTest, ServesHttpsWithTheConfiguredCertificate) {
    const std::string cert = (m_dir / "cert.pem").string();
    const std::string key = (m_dir / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "the openssl command is not available";
    }
    ServiceConfig tls = config();
    tls.certFile = cert;
    tls.keyFile = key;
    start(tls);
    // origin() reports the https scheme together with the port the service picked.
    EXPECT_EQ(m_service->origin(), "https://127.0.0.1:" + std::to_string(m_service->port()));

    httplib::SSLClient trusting("127.0.0.1", m_service->port());
    // The generated certificate serves as the only trusted authority, so server verification
    // succeeds against it.
    trusting.set_ca_cert_path(cert.c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Post("/v1/auth/login",
                             json{{"email", kDemoEmail}, {"password", kDefaultDemoPassword}}.dump(),
                             "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);

    // Only the system's authorities: the self-signed certificate is refused.
    httplib::SSLClient untrusting("127.0.0.1", m_service->port());
    untrusting.enable_server_certificate_verification(true);
    auto refused = untrusting.Get("/v1/desktop/projects");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

}  // namespace
}  // namespace kelvora::devservice
