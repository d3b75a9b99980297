// Token renewal end to end: the real host against the local service, whose access tokens expire on
// demand and whose refresh tokens work once.
#include <cstdlib>
#include <fstream>

#include "ServiceFixture.h"

namespace kelvora::test {
namespace {

using ServiceAuthTest = ServiceFixture;

/// The menu of the last tray line the host wrote, as item ids.
std::vector<std::string> lastTrayIds(const HeadlessProcess& host) {
    std::vector<std::string> ids;
    for (const json& line : host.jsonLines()) {
        if (line.contains("tray")) {
            ids.clear();
            for (const json& item : line["tray"]) {
                ids.push_back(item["id"]);
            }
        }
    }
    return ids;
}

TEST_F(ServiceAuthTest, ExpiredTokenIsRefreshedOnceAndTheRequestRepeated) {
    json user = signIn();
    storeUser(user);
    addEndedSession("s-1");
    admin("POST", "/admin/expire-access-tokens");

    HeadlessProcess& host = startHost();
    ASSERT_TRUE(waitForLine("Monitor: Bulk session sync success."));
    EXPECT_TRUE(stdoutHas("API: 401 Unauthorized for /desktop/sessions. Attempting token refresh...") ||
                stdoutHas("API: 401 Unauthorized for /desktop/sessions/today. Attempting token refresh..."));
    EXPECT_TRUE(stdoutHas("API: Token refreshed successfully."));

    json stored = host.call("check_auth")["ok"];
    ASSERT_TRUE(stored.is_object());
    EXPECT_NE(stored["token"], user["token"]);
    EXPECT_NE(stored["refresh_token"], user["refresh_token"]) << "the rotated refresh token is stored";
    ASSERT_EQ(finishHost(), 0);

    auto refreshes = requestsTo("/v1/auth/refresh-tokens");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["bearer"], false);
    EXPECT_TRUE(refreshes[0]["appSource"].is_null());
    EXPECT_EQ(serviceSessions().count("s-1"), 1u);
}

TEST_F(ServiceAuthTest, ThePagesReadsGoThroughTheCoresRefreshAndAStaleRecordKeepsTheRenewedTokens) {
    json user = signIn();
    storeUser(user);
    HeadlessProcess::Options options = hostOptions();
    options.env["KELVORA_PAGE_REQUEST_TIMEOUT"] = "2";
    HeadlessProcess& host = startHostWith(options);
    const json before = host.call("check_auth")["ok"];
    admin("POST", "/admin/expire-access-tokens");

    // The interface's break-policy read: a 401, one refresh, the repeat answered.
    json answer =
        host.call("service_get", {{"path", "/desktop/projects/prj-website/work-break-policy"}})["ok"];
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["status"], 200);
    EXPECT_TRUE(json::parse(answer["body"].get<std::string>()).is_array());
    EXPECT_EQ(requestsTo("/v1/auth/refresh-tokens").size(), 1u);

    // The user refresh re-sends the record it read before the renewal: the renewed tokens stay.
    json stale = before;
    stale["name"] = "Renamed";
    ASSERT_EQ(host.call("login", {{"user", stale}})["ok"], nullptr);
    json stored = host.call("check_auth")["ok"];
    EXPECT_EQ(stored["name"], "Renamed");
    EXPECT_NE(stored["token"], before["token"]);
    EXPECT_NE(stored["refresh_token"], before["refresh_token"]);

    // So the next expiry renews again instead of spending the used refresh token.
    admin("POST", "/admin/expire-access-tokens");
    answer = host.call("service_get", {{"path", "/desktop/projects?projectType=kelvora"}})["ok"];
    EXPECT_EQ(answer["status"], 200) << answer;
    EXPECT_GE(requestsTo("/v1/auth/refresh-tokens").size(), 2u);
    EXPECT_FALSE(hasEvent("logout-user"));
    EXPECT_TRUE(host.call("check_auth")["ok"].is_object());

    // Unknown places are refused; an unknown project is an answer, not an error.
    EXPECT_EQ(host.call("service_get", {{"path", "/auth/login"}})["error"],
              "service_get: the path must lie under /desktop/");
    EXPECT_TRUE(host.call("service_get", {{"path", "/desktop/../auth/login"}}).contains("error"));
    EXPECT_EQ(
        host.call("service_get", {{"path", "/desktop/projects/none/work-break-policy"}})["ok"]["status"],
        404);

    // A silent service: the answer says so within the page request time-out.
    fault("GET", "/v1/desktop/projects", 1, 0, 6000);
    answer = host.call("service_get", {{"path", "/desktop/projects?projectType=kelvora"}})["ok"];
    EXPECT_EQ(answer["status"], 0) << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("timed out"), std::string::npos) << answer;
}

TEST_F(ServiceAuthTest, ConcurrentUnauthorizedRequestsShareOneRefresh) {
    storeUser(signIn());
    for (int i = 0; i < 8; ++i) {
        addScreenshot("s-1", "image-" + std::to_string(i));
    }
    admin("POST", "/admin/expire-access-tokens");
    // The refresh is held long enough that the other requests' 401s surely arrive while it is in
    // flight, however the machine schedules the host's threads.
    fault("POST", "/v1/auth/refresh-tokens", 1, 0, 1500);

    // The screenshot uploads and the import all answer 401 at about the same time; each refresh
    // token works once, so a second refresh would be refused and sign the user out.
    HeadlessProcess& host = startHost();
    ASSERT_TRUE(eventually([&] { return count("pending_screenshots") == 0; }));
    EXPECT_EQ(requestsTo("/v1/auth/refresh-tokens").size(), 1u);
    EXPECT_EQ(serviceScreenshots().size(), 8u);
    EXPECT_TRUE(host.call("check_auth")["ok"].is_object());
    EXPECT_FALSE(hasEvent("logout-user"));
    EXPECT_GE(stdoutCount("API: 401 Unauthorized for /desktop/screenshots"), 2u);
}

TEST_F(ServiceAuthTest, RefusedRefreshSignsOutButKeepsUndeliveredWork) {
    json user = signIn();
    storeUser(user);
    addEndedSession("s-1");
    addScreenshot("s-1");
    admin("POST", "/admin/expire-access-tokens");
    admin("POST", "/admin/revoke-refresh-tokens");

    HeadlessProcess& host = startHost();
    ASSERT_TRUE(waitForLine("API Logout: Token refresh failed"));
    ASSERT_TRUE(eventually([&] { return hasEvent("logout-user"); }));
    EXPECT_TRUE(eventually([&] {
        return lastTrayIds(host) == std::vector<std::string>{"show", "status", "login", "quit"};
    }));
    EXPECT_TRUE(host.call("check_auth")["ok"].is_null());
    ASSERT_EQ(finishHost(), 0);
    EXPECT_TRUE(stderrHas("Token refresh failed"));
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-1'"), "pending");
    EXPECT_EQ(count("pending_screenshots"), 1);
    EXPECT_EQ(scalar("SELECT user_uuid FROM session_owners WHERE session_uuid = 's-1'"), user["uuid"]);
}

TEST_F(ServiceAuthTest, RefreshOutageKeepsTheUserAndTheQueue) {
    struct Case {
        const char* name;
        int delayMs;
    };
    for (const Case& c : {Case{"service error", 0}, Case{"no answer in time", 3000}}) {
        SCOPED_TRACE(c.name);
        admin("DELETE", "/admin/faults");
        storeUser(signIn());
        sql("DELETE FROM sessions");
        addEndedSession(std::string("s-") + c.name);
        admin("POST", "/admin/expire-access-tokens");
        fault("POST", "/v1/auth/refresh-tokens", 50, 503, c.delayMs);

        HeadlessProcess& host = startHost({"--request-timeout", "1", "--upload-interval", "0.5"});
        ASSERT_TRUE(waitForLine("Monitor: Session bulk request error: Token refresh failed"));
        EXPECT_TRUE(host.call("check_auth")["ok"].is_object());
        EXPECT_EQ(scalar("SELECT status FROM sessions"), "pending");

        // Once the service is back, a later pass renews the token and delivers.
        admin("DELETE", "/admin/faults");
        ASSERT_TRUE(eventually([&] { return scalar("SELECT status FROM sessions") == "done"; }));
        EXPECT_FALSE(hasEvent("logout-user"));
        EXPECT_FALSE(stdoutHas("API Logout:"));
        ASSERT_EQ(finishHost(), 0);
    }
}

TEST_F(ServiceAuthTest, ASecond401AfterTheRefreshIsReturnedToTheCaller) {
    storeUser(signIn());
    addEndedSession("s-1");
    fault("POST", "/v1/desktop/sessions", 2, 401);

    HeadlessProcess& host = startHost();
    ASSERT_TRUE(waitForLine("Monitor: Bulk session sync failed. Status: 401 Unauthorized"));
    EXPECT_EQ(requestsTo("/v1/auth/refresh-tokens").size(), 1u);
    EXPECT_EQ(requestsTo("/v1/desktop/sessions").size(), 2u);
    EXPECT_TRUE(host.call("check_auth")["ok"].is_object());
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-1'"), "pending");
}

/// The service speaks HTTPS with a self-signed certificate made for 127.0.0.1.
class ServiceTlsTest : public ServiceFixture {
protected:
    void configure(devservice::ServiceConfig& config) override {
        const std::string cert = (m_dir / "cert.pem").string();
        const std::string key = (m_dir / "key.pem").string();
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
        config.certFile = cert;
        config.keyFile = key;
    }
};

TEST_F(ServiceTlsTest, SelfSignedCertificateIsTrustedOnlyWhenGivenAsCa) {
    ASSERT_TRUE(m_service->usesTls());
    storeUser(signIn());
    addEndedSession("s-1");

    startHost();
    ASSERT_TRUE(waitForLine("Monitor: Session bulk request error: "));
    EXPECT_TRUE(stderrHas("SSL certificate problem")) << m_host->stderrText();
    ASSERT_EQ(finishHost(), 0);
    EXPECT_EQ(scalar("SELECT status FROM sessions"), "pending");

    startHost({"--ca-file", (m_dir / "cert.pem").string()});
    ASSERT_TRUE(waitForLine("Monitor: Bulk session sync success."));
    ASSERT_EQ(finishHost(), 0);
    EXPECT_EQ(scalar("SELECT status FROM sessions"), "done");
    EXPECT_EQ(serviceSessions().count("s-1"), 1u);
}

}  // namespace
}  // namespace kelvora::test
