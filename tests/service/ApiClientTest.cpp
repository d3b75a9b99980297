// Authenticated requests against a small scripted HTTP server on loopback: the refresh answers the
// hosted service may give, and what each does to the stored user.
#include "service/ApiClient.h"
#include "service/DailyImport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "store/Accounts.h"
#include "store/Sessions.h"
#include "support/TempDir.h"

namespace kelvora::service {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

/// The service side: "/v1/desktop/sessions" accepts only the current access token; the refresh
/// endpoint answers as the test scripts it.
class ScriptedService {
public:
    // One record per refresh request. It keeps the raw body and whether Authorization and
    // x-app-source headers came along, so tests can check the refresh is sent without either.
    struct RefreshCall {
        std::string body;
        bool hadAuthorization = false;
        bool hadAppSource = false;
    };

    // Registers the three handlers, binds a free loopback port and listens on its own thread. It
    // then polls every 2 ms until the server runs, so a request sent right after construction
    // finds a listener.
    ScriptedService() {
        m_server.Post("/v1/desktop/sessions", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the token check, so rejected requests count too: a 401 followed by
            // the repeated request makes 2.
            ++m_sessionCalls;
            const std::string token = req.get_header_value("Authorization");
            // The hook runs before m_mutex is taken, so it may call acceptToken or write to the
            // store without blocking on the lock.
            if (onSessions) {
                onSessions(token);
            }
            std::lock_guard lock(m_mutex);
            // The answer is 200 only when the header is exactly "Bearer " plus the accepted token
            // and rejectEverything was never called. With "fresh" accepted, "Bearer stale" gets
            // 401.
            res.status = m_alwaysUnauthorized || token != "Bearer " + m_validToken ? 401 : 200;
            res.set_content("{}", "application/json");
        });
        m_server.Post("/v1/auth/refresh-tokens", [this](const httplib::Request& req, httplib::Response& res) {
            // The call is recorded and the script copied under the lock, and the copy then runs
            // outside it. The script sleeps and may call acceptToken, which takes the same
            // non-recursive lock.
            std::function<void(httplib::Response&)> answer;
            {
                std::lock_guard lock(m_mutex);
                m_refreshCalls.push_back(
                    {req.body, req.has_header("Authorization"), req.has_header("x-app-source")});
                answer = m_refresh;
            }
            answer(res);
        });
        // Today's sessions always hold one finished session "remote-1" of user u1, and this
        // endpoint does not check the token.
        m_server.Get("/v1/desktop/sessions/today", [this](const httplib::Request&, httplib::Response& res) {
            if (onToday) {
                onToday();
            }
            res.status = 200;
            res.set_content(
                R"([{"uuid": "remote-1", "projectId": "p1", "projectType": "kelvora", "userId": "u1",)"
                R"( "organizationId": "o1", "startTime": 1000, "endTime": 61000, "isActive": false,)"
                R"( "idleSeconds": 0, "deductedSeconds": 0}])",
                "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(2ms);
        }
    }
    ~ScriptedService() {
        // stop must come first: listen_after_bind returns only after stop, so joining first would
        // never return.
        m_server.stop();
        m_thread.join();
    }

    // The URL ends in "/v1", so client paths such as "/desktop/sessions" reach the routes
    // registered above.
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

    void acceptToken(const std::string& token) {
        std::lock_guard lock(m_mutex);
        m_validToken = token;
    }
    void rejectEverything() {
        std::lock_guard lock(m_mutex);
        m_alwaysUnauthorized = true;
    }
    /// The refresh endpoint answers `status` with `body` after `delay`, and from then on the
    /// session endpoint accepts `accepts` (when given).
    void refreshAnswers(int status, std::string body, std::optional<std::string> accepts = std::nullopt,
                        std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(m_mutex);
        // Captured by value, so the script keeps its answer after this call returns. A later call
        // replaces it only for refreshes that start afterwards.
        m_refresh = [this, status, body, accepts, delay](httplib::Response& res) {
            // The delay comes before onRefresh and acceptToken. The new token is therefore not
            // accepted until the answer is about to go out, which keeps concurrent requests
            // overlapping or lets a reply outlast the client's timeouts.
            std::this_thread::sleep_for(delay);
            if (onRefresh) {
                onRefresh();
            }
            if (accepts) {
                acceptToken(*accepts);
            }
            res.status = status;
            res.set_content(body, "application/json");
        };
    }
    // Returns a copy taken under the lock, because the server thread may append while the test
    // reads.
    std::vector<RefreshCall> refreshCalls() const {
        std::lock_guard lock(m_mutex);
        return m_refreshCalls;
    }
    int sessionCalls() const { return m_sessionCalls.load(); }

    /// Runs on the server thread with the Authorization header of each session request.
    std::function<void(const std::string&)> onSessions;
    /// Runs on the server thread before a scripted refresh answer.
    std::function<void()> onRefresh;
    /// Runs on the server thread before today's sessions are answered.
    std::function<void()> onToday;

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_validToken = "valid";
    bool m_alwaysUnauthorized = false;
    // A refresh that was never scripted answers 500 with an empty body.
    std::function<void(httplib::Response&)> m_refresh = [](httplib::Response& res) { res.status = 500; };
    std::vector<RefreshCall> m_refreshCalls;
    // Atomic because the server thread increments it while test threads read it.
    std::atomic<int> m_sessionCalls{0};
};

// The fixture itself is the SessionHost. ApiClient opens store connections through openDb and
// reports sign-outs through signedOut, which here only counts them.
class ApiClientTest : public ::testing::Test, public SessionHost {
protected:
    // Stores a user with access token "stale" and refresh token "r1" while the service accepts
    // only "fresh", so every first request gets 401 and goes through a refresh. Tests call it
    // again to restore the user after a sign-out.
    void SetUp() override {
        auto conn = store::init_db(m_path, m_context);
        ASSERT_TRUE(conn) << conn.message();
        store::User user;
        user.uuid = "u1";
        user.name = "Ann";
        user.email = "ann@example.com";
        user.token = "stale";
        user.refreshToken = "r1";
        ASSERT_TRUE(store::replace_user_and_projects(*conn, user));
        m_service.acceptToken("fresh");
    }

    // Each call opens a new connection to the same file, so changes made by the client, the test
    // or the hooks are seen by all.
    Result<store::Connection> openDb() override { return store::Connection::open(m_path, m_context); }
    void signedOut() override { ++m_signedOut; }

    /// A connection of the test's own, kept open.
    store::Connection& db() {
        // Opened on first use and then reused, including by hooks that run on the server thread.
        if (!m_conn) {
            m_conn.emplace(std::move(openDb()).value());
        }
        return *m_conn;
    }

    std::optional<store::User> storedUser() {
        // A fresh connection sees what the client committed. The result is empty when no user is
        // stored, and a read error also fails the test.
        auto conn = openDb();
        auto user = store::get_user(*conn);
        EXPECT_TRUE(user) << user.message();
        return user ? *user : std::nullopt;
    }

    // Every fixture request is a POST of an empty array to the one route that checks the token.
    Result<HttpResponse> post() { return m_api.request("POST", "/desktop/sessions", json::array()); }

    test::TempDir m_dir;
    std::filesystem::path m_path = m_dir / "auth_v2.db";
    platform::FakeClock m_clock;
    platform::MemoryCredentialStore m_credentials;
    store::StoreContext m_context{m_clock, m_credentials};
    ScriptedService m_service;
    // Both 2 s settings are shorter than the 3 s delay of the "too slow" case, which ends in
    // kRefreshFailed.
    HttpClient m_http{HttpSettings{2s, 2s, "", 1024 * 1024}};
    // Declared after m_service and m_http, so baseUrl already names the bound port when the client
    // is built.
    ApiClient m_api{*this, m_http, m_service.baseUrl()};
    std::atomic<int> m_signedOut{0};
    std::optional<store::Connection> m_conn;
};

// The cases show the search order. The token is looked for under "credentials", then "tokens",
// then the top level, taking "token" or "access.token" as a string. A refresh token comes only
// from a string "refresh.token": {"token":"A","refresh":{"token":5}} gives access A and no
// refresh.
TEST(RefreshResponseTest, EveryAcceptedShapeYieldsItsTokens) {
    struct Case {
        const char* body;
        std::optional<RefreshedTokens> expected;
    };
    const Case cases[] = {
        {R"({"credentials": {"access": {"token": "A"}, "refresh": {"token": "R"}}})",
         RefreshedTokens{"A", "R"}},
        {R"({"tokens": {"access": {"token": "A"}, "refresh": {"token": "R"}}})", RefreshedTokens{"A", "R"}},
        {R"({"access": {"token": "A"}, "refresh": {"token": "R"}})", RefreshedTokens{"A", "R"}},
        {R"({"credentials": {"token": "A"}})", RefreshedTokens{"A", std::nullopt}},
        {R"({"tokens": {"token": "A"}})", RefreshedTokens{"A", std::nullopt}},
        {R"({"token": "A", "refresh": {"token": 5}})", RefreshedTokens{"A", std::nullopt}},
        // "credentials" wins over "tokens" and over the top level, even when it holds no token.
        {R"({"credentials": {}, "tokens": {"token": "B"}, "token": "C"})", std::nullopt},
        {R"({"access": {"token": 7}})", std::nullopt},
        {R"({"credentials": "A"})", std::nullopt},
        {R"(["A"])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = findRefreshedTokens(json::parse(c.body));
        // Presence is asserted first, so the fields are compared only when both sides hold tokens.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.body;
        if (found) {
            EXPECT_EQ(found->access, c.expected->access) << c.body;
            EXPECT_EQ(found->refresh, c.expected->refresh) << c.body;
        }
    }
}

TEST(RefreshResponseTest, MaskingHidesEveryStringButKeepsTheShape) {
    json body = json::parse(R"({"data": {"jwt": "secret", "list": ["x", 1, null, true]}, "expires": 900})");
    // Each string, including those inside arrays, becomes "***". Keys, numbers, null and booleans
    // stay unchanged.
    EXPECT_EQ(maskStrings(body).dump(), R"({"data":{"jwt":"***","list":["***",1,null,true]},"expires":900})");
}

// Every accepted body leads to a single refresh, a repeated request that succeeds, and the new
// access token being stored. The refresh token becomes "r2" when the body carries one, and "r1" is
// kept otherwise.
TEST_F(ApiClientTest, EachAcceptedRefreshShapeRenewsTheTokensAndRepeatsOnce) {
    struct Case {
        const char* body;
        const char* refreshAfter;
    };
    const Case cases[] = {
        {R"({"credentials": {"access": {"token": "fresh"}, "refresh": {"token": "r2"}}})", "r2"},
        {R"({"tokens": {"access": {"token": "fresh"}, "refresh": {"token": "r2"}}})", "r2"},
        {R"({"access": {"token": "fresh"}, "refresh": {"token": "r2"}})", "r2"},
        {R"({"credentials": {"token": "fresh"}})", "r1"},
        {R"({"tokens": {"token": "fresh"}})", "r1"},
        {R"({"token": "fresh"})", "r1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Reset each round, because the previous round stored "fresh", which the service would
        // accept without any refresh.
        ASSERT_TRUE(store::update_user_tokens(db(), "u1", "stale", std::string("r1")));
        // The call list grows across rounds, so each round checks against its own starting count.
        const std::size_t before = m_service.refreshCalls().size();
        m_service.refreshAnswers(200, c.body);

        // Stdout is captured to check the client's log lines.
        testing::internal::CaptureStdout();
        auto response = post();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(response) << response.message();
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(out.find("API: 401 Unauthorized for /desktop/sessions. Attempting token refresh..."),
                  std::string::npos);
        EXPECT_NE(out.find("API: Token refreshed successfully."), std::string::npos);

        auto calls = m_service.refreshCalls();
        ASSERT_EQ(calls.size(), before + 1);
        // The refresh body holds only the stored refresh token, and neither the Authorization nor
        // the x-app-source header is sent.
        EXPECT_EQ(calls.back().body, R"({"refreshToken":"r1"})");
        EXPECT_FALSE(calls.back().hadAuthorization);
        EXPECT_FALSE(calls.back().hadAppSource);
        EXPECT_EQ(storedUser()->token, "fresh");
        EXPECT_EQ(storedUser()->refreshToken, c.refreshAfter);
    }
    EXPECT_EQ(m_signedOut, 0);
}

// Only a 401 or 403 from the refresh endpoint signs out: signedOut is called once, the user is
// deleted and the logout line is logged. Server errors, timeouts, non-JSON and missing tokens fail
// the request but keep the user.
TEST_F(ApiClientTest, OnlyARefusedRefreshSignsOut) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::chrono::milliseconds delay;
        std::string_view error;
        bool signsOut;
    };
    const Case cases[] = {
        {"refused 401", 401, "{}", 0ms, kRefreshFailed, true},
        {"refused 403", 403, "{}", 0ms, kRefreshFailed, true},
        {"server error", 503, "{}", 0ms, kRefreshFailed, false},
        {"too slow", 200, R"({"token": "fresh"})", 3s, kRefreshFailed, false},
        {"not JSON", 200, "<html>", 0ms, kRefreshNotJson, false},
        {"no token", 200, R"({"credentials": {"access": {"jwt": "secret-A"}}, "ttl": 5})", 0ms,
         kRefreshMissingToken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again because a signing-out case deletes the stored user.
        SetUp();
        m_signedOut = 0;
        m_service.refreshAnswers(c.status, c.body, std::nullopt, c.delay);

        testing::internal::CaptureStdout();
        auto response = post();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.message(), c.error);
        EXPECT_EQ(m_signedOut, c.signsOut ? 1 : 0);
        EXPECT_EQ(storedUser().has_value(), !c.signsOut);
        EXPECT_EQ(out.find("API Logout: Token refresh failed") != std::string::npos, c.signsOut);
        // "secret-A" appears only in the no-token body, and every case checks that no log line
        // shows it.
        EXPECT_EQ(out.find("secret-A"), std::string::npos) << "no token reaches a log line";
        // With no token found, the body is logged in its masked form so its shape can be seen.
        if (c.error == kRefreshMissingToken) {
            EXPECT_NE(
                out.find(
                    R"(API: Token refresh response body: {"credentials":{"access":{"jwt":"***"}},"ttl":5})"),
                std::string::npos)
                << out;
        }
    }
}

TEST_F(ApiClientTest, WithoutRefreshTokenA401SignsOutWithoutCallingTheService) {
    // The stored user has no refresh token, so a 401 signs out at once with kNoRefreshToken and
    // the refresh endpoint is never called.
    ASSERT_TRUE(store::replace_user_and_projects(db(), [] {
        store::User user;
        user.uuid = "u1";
        user.name = "Ann";
        user.email = "ann@example.com";
        user.token = "stale";
        return user;
    }()));
    auto response = post();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.message(), kNoRefreshToken);
    EXPECT_TRUE(m_service.refreshCalls().empty());
    EXPECT_EQ(m_signedOut, 1);
    EXPECT_FALSE(storedUser());
}

// The service rejects every token. The first 401 triggers one refresh, and the repeated request
// also gets 401, which is returned as a response rather than an error. That makes one refresh and
// two session calls, with no sign-out.
TEST_F(ApiClientTest, ASecond401IsReturnedWithoutAnotherRefresh) {
    m_service.rejectEverything();
    m_service.refreshAnswers(200, R"({"token": "fresh"})");
    auto response = post();
    ASSERT_TRUE(response) << response.message();
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->statusText(), "401 Unauthorized");
    EXPECT_EQ(m_service.refreshCalls().size(), 1u);
    EXPECT_EQ(m_service.sessionCalls(), 2);
    EXPECT_EQ(m_signedOut, 0);
}

TEST_F(ApiClientTest, ResponsesOtherThan401AndTransportFailuresPassStraightThrough) {
    // "stale" is accepted now, so the request succeeds without a refresh.
    m_service.acceptToken("stale");
    auto ok = post();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    // A port that was free a moment ago: nothing listens on it.
    int closedPort = 0;
    {
        // Binding to port 0 on loopback lets the system pick a free port, and getsockname reads
        // it. The socket is closed without listening, so connecting there fails.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        closedPort = ntohs(address.sin_port);
        ::close(fd);
    }
    ApiClient unreachable(*this, m_http, "http://127.0.0.1:" + std::to_string(closedPort) + "/v1");
    auto failed = unreachable.request("GET", "/desktop/sessions/today");
    ASSERT_FALSE(failed);
    // "onnect" matches both "Connect" and "connect" in the transport error text.
    EXPECT_NE(failed.message().find("onnect"), std::string::npos) << failed.message();
    EXPECT_TRUE(m_service.refreshCalls().empty());
    EXPECT_EQ(m_signedOut, 0);
}

TEST_F(ApiClientTest, NobodySignedInFailsWithoutTraffic) {
    // With no stored user, the request fails with kUserNotFound before any traffic.
    ASSERT_TRUE(store::clear_account_data(db()));
    auto response = post();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.message(), kUserNotFound);
    EXPECT_EQ(m_service.sessionCalls(), 0);

    ASSERT_TRUE(store::replace_user_and_projects(db(), [] {
        store::User user;
        user.uuid = "u2";
        user.name = "Bo";
        user.email = "bo@example.com";
        user.token = "valid";
        return user;
    }()));
    // RequestOptions names u1 while u2 is now signed in, so the request is refused with
    // kAccountChanged before it is sent.
    auto other = m_api.request("POST", "/desktop/sessions", json::array(), RequestOptions{"u1"});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.message(), kAccountChanged);
    EXPECT_EQ(m_service.sessionCalls(), 0);
}

// Eight threads each get a 401 for "stale". The 300 ms delay keeps the one refresh in flight while
// the others arrive, so they must wait for it and repeat with "fresh" instead of sending r1 again.
TEST_F(ApiClientTest, ConcurrentUnauthorizedRequestsShareOneRefresh) {
    // Single-use refresh tokens: a second refresh with r1 would be refused and sign the user out.
    m_service.refreshAnswers(200,
                             R"({"credentials": {"access": {"token": "fresh"}, "refresh": {"token": "r2"}}})",
                             "fresh", 300ms);
    std::vector<std::thread> threads;
    std::vector<int> statuses(8, 0);
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] {
            auto response = post();
            // -1 marks a thread whose request returned an error rather than a response.
            statuses[i] = response ? static_cast<int>(response->status) : -1;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(statuses, std::vector<int>(8, 200));
    EXPECT_EQ(m_service.refreshCalls().size(), 1u);
    EXPECT_EQ(storedUser()->refreshToken, "r2");
    EXPECT_EQ(m_signedOut, 0);

    // A later 401 for a token that has been replaced since is repeated with the stored token.
    m_service.acceptToken("newest");
    // When a request carries "fresh", the stored token is changed to "newest" before the 401 goes
    // out. The client sees that the stored token differs from the rejected one and repeats with
    // it, without a second refresh.
    m_service.onSessions = [this](const std::string& token) {
        if (token == "Bearer fresh") {
            (void)store::update_user_tokens(db(), "u1", "newest", std::nullopt);
        }
    };
    auto response = post();
    ASSERT_TRUE(response) << response.message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(m_service.refreshCalls().size(), 1u);
}

TEST_F(ApiClientTest, ARefreshEndingAfterSignOutStoresNothingAndIsNotRepeated) {
    // The user signs out while the refresh is on its way: the new tokens belong to nobody.
    m_service.refreshAnswers(
        200, R"({"credentials": {"access": {"token": "fresh"}, "refresh": {"token": "r2"}}})", "fresh");
    // Runs on the server thread before the scripted answer, so the account is gone by the time the
    // refreshed tokens arrive.
    m_service.onRefresh = [this] { ASSERT_TRUE(store::clear_account_data(db())); };
    auto response = post();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.message(), kUserNotFound);
    // One session call means the first request was not repeated.
    EXPECT_EQ(m_service.sessionCalls(), 1) << "no repeat with tokens of a signed-out account";
    EXPECT_EQ(m_credentials.size(), 0u) << "no token item outlives the sign-out";
    EXPECT_FALSE(storedUser());
    // signedOut is not called, because the account was removed by other means rather than refused
    // by the service.
    EXPECT_EQ(m_signedOut, 0);
}

TEST_F(ApiClientTest, ARefreshedTokenIsHeldOnlyWhileTheSharedRefreshNeedsIt) {
    m_service.refreshAnswers(200,
                             R"({"credentials": {"access": {"token": "fresh"}, "refresh": {"token": "r2"}}})",
                             "fresh", 200ms);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { EXPECT_TRUE(post()); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(m_service.refreshCalls().size(), 1u);
    // Once every waiting request has finished, the client no longer keeps the token it shared
    // among them.
    EXPECT_FALSE(m_api.holdsRefreshedToken());
}

TEST_F(ApiClientTest, AnImportForAnAccountThatSignedOutMeanwhileStoresNothing) {
    // "stale" is accepted, so no refresh takes part in the import.
    m_service.acceptToken("stale");
    DailyImport import(*this, m_api);
    // While today's request is in flight, the hook replaces u1 with u2. The import then must not
    // store sessions fetched for u1.
    m_service.onToday = [this] {
        ASSERT_TRUE(store::clear_account_data(db()));
        store::User other;
        other.uuid = "u2";
        other.name = "Bo";
        other.email = "bo@example.com";
        other.token = "t2";
        ASSERT_TRUE(store::replace_user_and_projects(db(), other));
    };
    import.run();
    // The outer result reports whether the lookup succeeded, and the inner value is empty when no
    // row exists.
    auto row = store::get_session_by_uuid(db(), "remote-1");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value()) << "the first account's sessions never land in the second's store";

    // The same import for the account still signed in merges as before.
    m_service.onToday = nullptr;
    // The service now accepts t2, the token of the account signed in, so this run proceeds and
    // stores remote-1.
    m_service.acceptToken("t2");
    import.run();
    row = store::get_session_by_uuid(db(), "remote-1");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_value());
}

}  // namespace
}  // namespace kelvora::service
