// The upload pass end to end: the real host, the local service (or, where the exact bytes on the wire
// matter, a recording server), the real secret service and the host's database file.
#include <httplib.h>

#include <mutex>

#include "ServiceFixture.h"

namespace kelvora::test {
namespace {

/// A plain HTTP server on a free loopback port that accepts everything and keeps every request as it
/// arrived: method, path, the two headers the client sets, and the body bytes.
class RecordingServer {
public:
    // One request as it arrived; a header the client did not send is stored as an empty string, so
    // a test can tell "missing" from any real value.
    struct Request {
        std::string method;
        std::string path;
        std::string authorization;
        std::string appSource;
        std::string body;
    };

    // Registers one handler for every GET and POST path, binds a free loopback port, serves on a
    // thread of its own, and returns only once the server reports running, so a host started right
    // after never meets a closed port.
    RecordingServer() {
        // Runs on the server's worker threads, concurrently with the test thread reading through
        // `requests`, which is why every access to the list takes the mutex.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back({req.method, req.path, req.get_header_value("Authorization"),
                                      req.get_header_value("x-app-source"), req.body});
            }
            // POST gets 201 and everything else 200, so each bulk or screenshot upload is answered
            // as a success and the host's success lines in the tests below can appear.
            res.status = req.method == "POST" ? 201 : 200;
            // The today's-sessions endpoint gets an empty array, so the host's import after
            // start-up has nothing to merge; every other path gets an empty object.
            res.set_content(req.path == "/v1/desktop/sessions/today" ? "[]" : "{}", "application/json");
        };
        m_server.Get(".*", record);
        m_server.Post(".*", record);
        // Binding to port 0 via `bind_to_any_port` lets the system choose a free port, which
        // `origin` then reports; `listen_after_bind` serves on this already bound socket.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // `stop` makes `listen_after_bind` return; it has to come before `join`, which would otherwise
    // wait forever on the serving thread.
    ~RecordingServer() {
        m_server.stop();
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Returns copies filtered on exact method and path, taken under the lock, so the caller can
    // walk them while the server keeps recording.
    std::vector<Request> requests(const std::string& method, const std::string& path) const {
        std::lock_guard lock(m_mutex);
        std::vector<Request> out;
        for (const Request& r : m_requests) {
            if (r.method == method && r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // Mutable so the const `requests` can lock it.
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

using ServiceUploadTest = ServiceFixture;

// Seeds two ended sessions, one already delivered, two samples for s-1 and one screenshot per
// session, then points the host at the recorder instead of the local service, so the bytes of the
// start-up pass can be compared exactly.
TEST_F(ServiceUploadTest, StartUpPassSendsOneSortedBulkBodyAndMarksEndedSessionsDone) {
    RecordingServer recorder;
    json user = signIn();
    // Stored before the host starts, so its start-up pass already runs signed in and uploads
    // straight away.
    storeUser(user);
    addEndedSession("s-1", 5, 7);
    addEndedSession("s-2", 11, 13);
    // s-delivered is already `done` and must be left out of the bulk body; only s-1 has samples,
    // one of them with a NULL url that must go out as JSON null.
    sql("INSERT INTO sessions (uuid, project_id, start_time, end_time, status) VALUES "
        "('s-delivered', 'prj-website', 1, 2, 'done');"
        "INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, window_title, url) VALUES "
        "('s-1', 'prj-website', 1000, 'Editor', 'main.cpp', NULL), "
        "('s-1', 'prj-website', 2000, 'Browser', 'Docs', 'https://example.com/a')");
    // Distinct image strings let the screenshot check tell which session each upload belongs to.
    addScreenshot("s-1", "AAAA");
    addScreenshot("s-2", "BBBB");

    HeadlessProcess::Options options = hostOptions();
    // Overrides the fixture's origin, so none of this test's traffic reaches the local service.
    options.origin = recorder.origin();
    startHostWith(options);
    ASSERT_TRUE(waitForLine("Monitor: Bulk session sync success."));
    // The number in these lines is the screenshot row id: rows 1 and 2 were inserted in this
    // order.
    ASSERT_TRUE(waitForLine("Monitor: Upload success for 1"));
    ASSERT_TRUE(waitForLine("Monitor: Upload success for 2"));
    // Ending the host first makes sure nothing is still writing when the database is read below.
    ASSERT_EQ(finishHost(), 0);

    // Exactly one bulk request, keys in sorted order, the delivered session left out, samples only
    // where a session has some, local id and status never sent.
    auto bulk = recorder.requests("POST", "/v1/desktop/sessions");
    ASSERT_EQ(bulk.size(), 1u);
    // Start and end times come from `nowMs` at seeding, so they are taken from the recorded body
    // and spliced into the expected text; everything else is then compared byte for byte.
    json s1 = json::parse(bulk[0].body)[0];
    json s2 = json::parse(bulk[0].body)[1];
    const std::string expected =
        "[{\"activityLogs\":[{\"appName\":\"Editor\",\"timestamp\":1000,\"url\":null,\"windowTitle\":\"main."
        "cpp\"},"
        "{\"appName\":\"Browser\",\"timestamp\":2000,\"url\":\"https://example.com/"
        "a\",\"windowTitle\":\"Docs\"}],"
        "\"deductedSeconds\":0,\"durationMinutes\":0,\"endTime\":" +
        s1["endTime"].dump() +
        ",\"idleSeconds\":0,\"isActive\":false,\"keyboardEvents\":5,\"mouseEvents\":7,\"projectId\":\"prj-"
        "website\","
        "\"projectType\":\"Project\",\"startTime\":" +
        s1["startTime"].dump() +
        ",\"targetName\":null,\"uuid\":\"s-1\"},"
        "{\"deductedSeconds\":0,\"durationMinutes\":0,\"endTime\":" +
        s2["endTime"].dump() +
        ",\"idleSeconds\":0,\"isActive\":false,\"keyboardEvents\":11,\"mouseEvents\":13,\"projectId\":\"prj-"
        "website\","
        "\"projectType\":\"Project\",\"startTime\":" +
        s2["startTime"].dump() + ",\"targetName\":null,\"uuid\":\"s-2\"}]";
    // An exact match proves alphabetical keys, no whitespace, no `activityLogs` key at all for
    // s-2, and no local id or status field.
    EXPECT_EQ(bulk[0].body, expected);
    // The bearer token is the one `signIn` returned and `storeUser` kept in the host's database.
    EXPECT_EQ(bulk[0].authorization, "Bearer " + user["token"].get<std::string>());
    EXPECT_EQ(bulk[0].appSource, "desktop");

    auto shots = recorder.requests("POST", "/v1/desktop/screenshots");
    ASSERT_EQ(shots.size(), 2u);
    for (const auto& shot : shots) {
        json body = json::parse(shot.body);
        // Re-serialising the parsed body yields compact output with sorted keys, so equality shows
        // the host sent it in that form.
        EXPECT_EQ(shot.body, body.dump()) << "keys in sorted order";
        EXPECT_EQ(body["fileExt"], "webp");
        EXPECT_EQ(body["image"], body["sessionUuid"] == "s-1" ? "AAAA" : "BBBB");
        EXPECT_EQ(shot.appSource, "desktop");
    }

    EXPECT_TRUE(stdoutHas("Monitor: Time to upload pending items"));
    EXPECT_TRUE(stdoutHas("Monitor: Syncing 2 sessions..."));
    EXPECT_TRUE(stdoutHas("Activity Log [Syncing Session s-1]: Keyboards=5, Mouse=7"));
    // The total is 5 + 11 = 16 keyboard and 7 + 13 = 20 mouse events of the two sessions.
    EXPECT_TRUE(stdoutHas("Activity Log [Bulk Sync Total]: Keyboards=16, Mouse=20"));
    EXPECT_TRUE(stdoutHas("Monitor: Uploading 2 screenshots individually..."));
    // Three rows: s-1 and s-2 marked done by this pass, plus s-delivered, which was done already.
    EXPECT_EQ(count("sessions WHERE status = 'done'"), 3);
    EXPECT_EQ(count("activity_logs"), 0);
    EXPECT_EQ(count("pending_screenshots"), 0);
}

// A running session is sent on every pass with its samples but stays pending locally; only a pass
// after `stop_timer` marks it done and drops the samples.
TEST_F(ServiceUploadTest, RunningSessionStaysPendingWithItsSamplesUntilAPassAfterItsEnd) {
    storeUser(signIn());
    HeadlessProcess& host = startHost({"--upload-interval", "0.3"});
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    // The active row exists as soon as `start_timer` has answered; the test reads it immediately.
    const std::string uuid = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    ASSERT_FALSE(uuid.empty());
    sql("INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, window_title) VALUES ('" +
        uuid + "', 'prj-website', 1000, 'Editor', 'a.cpp')");

    // Waits until a pass has carried the seeded sample to the service.
    ASSERT_TRUE(eventually([&] {
        auto sessions = serviceSessions();
        return sessions.count(uuid) == 1 && !sessions[uuid]["activityLogs"].empty();
    }));
    EXPECT_EQ(serviceSessions()[uuid]["isActive"], true);
    // Passes keep coming every 0.3 s; the session stays pending with its sample all the while.
    ASSERT_TRUE(eventually([&] { return stdoutCount("Activity Log [Syncing Session " + uuid + "]") >= 3; }));
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = '" + uuid + "'"), "pending");
    EXPECT_EQ(count("activity_logs WHERE session_uuid = '" + uuid + "'"), 1);

    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    ASSERT_TRUE(eventually(
        [&] { return scalar("SELECT status FROM sessions WHERE uuid = '" + uuid + "'") == "done"; }));
    EXPECT_EQ(count("activity_logs"), 0);
    auto sessions = serviceSessions();
    // The service keeps sessions by uuid, so the repeated sends of this session leave a single
    // copy.
    ASSERT_EQ(sessions.size(), 1u) << "a re-sent session replaces its earlier copy";
    EXPECT_EQ(sessions[uuid]["isActive"], false);
}

TEST_F(ServiceUploadTest, FailedBulkStillLetsScreenshotsUpload) {
    storeUser(signIn());
    addEndedSession("s-1");
    addScreenshot("s-1");
    // Only the first bulk request fails; the host's screenshot upload in the same pass is
    // unaffected.
    fault("POST", "/v1/desktop/sessions", 1, 500);

    startHost();
    ASSERT_TRUE(waitForLine("Monitor: Upload success for 1"));
    ASSERT_EQ(finishHost(), 0);
    EXPECT_TRUE(stderrHas("Monitor: Bulk session sync failed. Status: 500 Internal Server Error"));
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-1'"), "pending");
    EXPECT_EQ(count("pending_screenshots"), 0);
    EXPECT_EQ(serviceScreenshots().size(), 1u);
    // The fault answers with a status, so the host must not treat it as an expired token.
    EXPECT_TRUE(requestsTo("/v1/auth/refresh-tokens").empty())
        << "a 500 is an answer, not a reason to refresh";
}

/// The service takes request bodies up to 64 KiB only.
class SmallBodyServiceTest : public ServiceFixture {
protected:
    // Called by `startPeer` before the service starts, so the limit is in force from the first
    // request.
    void configure(devservice::ServiceConfig& config) override { config.maxBodyBytes = 64 * 1024; }
};

TEST_F(SmallBodyServiceTest, RejectedScreenshotStaysQueuedAndIsRetriedOnTheNextPass) {
    // The second of three screenshots is too large for the service.
    storeUser(signIn());
    // Rows get ids 1, 2 and 3 in this order; the middle one is 102,400 bytes, above the
    // 65,536-byte limit.
    addScreenshot("s-1", "first");
    addScreenshot("s-1", std::string(100 * 1024, 'A'));
    addScreenshot("s-1", "third");

    startHost({"--upload-interval", "0.5"});
    ASSERT_TRUE(waitForLine("Monitor: Upload failed for 2. Status: 413 Payload Too Large"));
    // Retried on the following pass, while 1 and 3 are gone for good.
    ASSERT_TRUE(
        eventually([&] { return stdoutCount("Monitor: Uploading screenshot 2 for session s-1") >= 2; }));
    ASSERT_EQ(finishHost(), 0);
    // Only row 2 is left; rows 1 and 3 were delivered and removed.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM pending_screenshots"), "2");
    // Row 1 went up exactly once: a delivered row is never re-sent.
    EXPECT_EQ(stdoutCount("Monitor: Uploading screenshot 1 for session s-1"), 1u);
    json shots = serviceScreenshots();
    ASSERT_EQ(shots.size(), 2u);
}

TEST_F(ServiceUploadTest, HungServiceIsCutOffByTheRequestTimeOut) {
    storeUser(signIn());
    addEndedSession("s-1");
    // One bulk request is held for 30 s, far beyond the 0.5 s request time-out given to the host.
    fault("POST", "/v1/desktop/sessions", 1, 0, 30'000);

    startHost({"--request-timeout", "0.5"});
    ASSERT_TRUE(waitForLine("Monitor: Session bulk request error: Operation timed out"));
    ASSERT_EQ(finishHost(), 0);
    // A request cut off by the time-out leaves the session pending for a later pass.
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-1'"), "pending");
}

// With a 60 s request time-out, only the end of the host's input can cut the hanging request short
// within the 15 s given to `finish`.
TEST_F(ServiceUploadTest, EndOfInputEndsTheHostWhileAPassHangs) {
    storeUser(signIn());
    addEndedSession("s-1");
    fault("POST", "/v1/desktop/sessions", 1, 0, 60'000);

    startHost({"--request-timeout", "60"});
    ASSERT_TRUE(waitForLine("Monitor: Syncing 1 sessions..."));
    // The host ends well before the service would answer, cleanly and with status 0.
    EXPECT_EQ(m_host->finish(15s), 0);
    // The request is cancelled rather than timed out, and the session stays pending.
    EXPECT_TRUE(stderrHas("Monitor: Session bulk request error: request cancelled"));
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-1'"), "pending");
}

TEST_F(ServiceUploadTest, UploadAndQuitEndsWithStatusZeroOnceThePassHasDelivered) {
    storeUser(signIn());
    HeadlessProcess& host = startHost();
    // Waiting for the import to finish first means the rows seeded next are picked up by the pass
    // `upload_and_quit` runs.
    ASSERT_TRUE(waitForLine("Monitor: Fetched 0 sessions from server."));
    addEndedSession("s-1");
    addScreenshot("s-1");

    EXPECT_EQ(host.call("upload_and_quit")["ok"], nullptr);
    EXPECT_EQ(host.waitExit(20s), 0);
    EXPECT_TRUE(stdoutHas("Monitor: Upload success for 1"));
    EXPECT_EQ(count("pending_screenshots"), 0);
    EXPECT_EQ(serviceSessions().count("s-1"), 1u);
}

TEST_F(ServiceUploadTest, UploadAndQuitReportsAfterItsBoundAndQuitsWhenTheUserSaysSo) {
    storeUser(signIn());
    // The 0.5 s quit bound is far shorter than the 60 s the screenshot upload is held below.
    HeadlessProcess& host = startHost({"--quit-timeout", "0.5", "--request-timeout", "60"});
    ASSERT_TRUE(waitForLine("Monitor: Fetched 0 sessions from server."));
    addScreenshot("s-1");
    // The service holds the upload for a minute: far longer than the quit waits.
    fault("POST", "/v1/desktop/screenshots", 1, 0, 60'000);

    // Only events emitted after this index count, so earlier events cannot satisfy the wait.
    const std::size_t mark = host.jsonLines().size();
    EXPECT_EQ(host.call("upload_and_quit")["ok"], nullptr);
    auto report =
        host.waitFor([](const json& j) { return j.value("event", "") == "upload-unfinished"; }, 20s, mark);
    ASSERT_TRUE(report);
    // One screenshot remains, and the report says the bound ran out rather than the upload
    // failing.
    EXPECT_EQ((*report)["payload"], (json{{"remaining", 1}, {"timedOut", true}}));
    EXPECT_TRUE(eventually([&] { return stderrHas("Monitor: The upload did not finish within 0.500 s."); }));
    // The window's "Quit anyway": the queue stays for the next start.
    EXPECT_EQ(host.call("get_timer_status")["ok"], false) << "still running";
    // Sent raw with its own id; the host exits even though the upload is still held.
    host.send(R"({"id": 99, "cmd": "force_quit"})");
    EXPECT_EQ(host.waitExit(20s), 0);
    // The undelivered screenshot is left in the queue for the next start.
    EXPECT_EQ(count("pending_screenshots"), 1);
}

TEST_F(ServiceUploadTest, UploadAndQuitWithTheServiceDownSaysSoAndATryAgainDelivers) {
    storeUser(signIn());
    HeadlessProcess& host = startHost();
    ASSERT_TRUE(waitForLine("Monitor: Fetched 0 sessions from server."));
    addScreenshot("s-1");
    addScreenshot("s-1");
    // Both screenshot uploads get 503, then the fault is used up.
    fault("POST", "/v1/desktop/screenshots", 2, 503);

    const std::size_t mark = host.jsonLines().size();
    EXPECT_EQ(host.call("upload_and_quit")["ok"], nullptr);
    auto report =
        host.waitFor([](const json& j) { return j.value("event", "") == "upload-unfinished"; }, 20s, mark);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["payload"], (json{{"remaining", 2}, {"timedOut", false}}));
    std::vector<json> progress;
    const std::vector<json> lines = host.jsonLines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].value("event", "") == "upload-progress") {
            progress.push_back(lines[i]["payload"]);
        }
    }
    // Progress counts attempts, not deliveries: 0 of 2 at the start, then one event per
    // screenshot, ending at 2 of 2 although both failed.
    ASSERT_EQ(progress.size(), 3u) << "the start and each screenshot attempted";
    EXPECT_EQ(progress.front(), (json{{"done", 0}, {"total", 2}}));
    EXPECT_EQ(progress.back(), (json{{"done", 2}, {"total", 2}}));
    EXPECT_EQ(count("pending_screenshots"), 2);

    // The service is back: "Try again" delivers both and the application ends.
    EXPECT_EQ(host.call("upload_and_quit")["ok"], nullptr);
    EXPECT_EQ(host.waitExit(20s), 0);
    EXPECT_EQ(count("pending_screenshots"), 0);
    EXPECT_EQ(serviceScreenshots().size(), 2u);
}

TEST_F(ServiceUploadTest, SignOutKeepsUndeliveredWorkForItsAccountOnly) {
    json demo = signIn();
    const std::string secondEmail = secondAccount();
    json second = signIn(secondEmail);
    storeUser(demo);
    addEndedSession("s-demo");
    addScreenshot("s-demo");
    // Every pass of the demo account fails until it has signed out, so its work is still queued at
    // sign-out however many passes the interval lets through before it.
    fault("POST", "/v1/desktop/sessions", 1000, 503);
    fault("POST", "/v1/desktop/screenshots", 1000, 503);

    HeadlessProcess& host = startHost({"--upload-interval", "0.3"});
    ASSERT_TRUE(waitForLine("Monitor: Upload failed for 1. Status: 503 Service Unavailable"));
    ASSERT_EQ(host.call("logout")["ok"], nullptr);
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-demo'"), "pending");
    // The undelivered session is recorded as owned by the demo account's uuid.
    EXPECT_EQ(scalar("SELECT user_uuid FROM session_owners WHERE session_uuid = 's-demo'"), demo["uuid"]);
    // With faults cleared, any of the demo work sent under the second account would now arrive at
    // the service.
    admin("DELETE", "/admin/faults");

    // Under the second account only its own session goes out.
    ASSERT_EQ(host.call("login", {{"user", second}})["ok"], nullptr);
    addEndedSession("s-second");
    ASSERT_TRUE(eventually([&] { return serviceSessions(secondEmail).count("s-second") == 1; }));
    // Three further passes after the second account's session arrived show the demo work is
    // skipped, not just delayed.
    const std::size_t passes = stdoutCount("Monitor: Time to upload pending items");
    ASSERT_TRUE(
        eventually([&] { return stdoutCount("Monitor: Time to upload pending items") >= passes + 3; }));
    // `serviceSessions` defaults to the demo account, and its session is still absent.
    EXPECT_EQ(serviceSessions().count("s-demo"), 0u);
    EXPECT_EQ(serviceScreenshots().size(), 0u);
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE uuid = 's-demo'"), "pending");

    // Back under the demo account, its kept work is delivered.
    ASSERT_EQ(host.call("logout")["ok"], nullptr);
    // Signing the demo account back in makes its kept session and screenshot go out.
    ASSERT_EQ(host.call("login", {{"user", demo}})["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return serviceSessions().count("s-demo") == 1; }));
    ASSERT_TRUE(eventually([&] { return count("pending_screenshots") == 0; }));
    EXPECT_EQ(serviceScreenshots()[0]["sessionUuid"], "s-demo");
    EXPECT_EQ(serviceSessions(secondEmail).count("s-demo"), 0u);
    ASSERT_EQ(finishHost(), 0);
    // Ownership rows are removed once their session has been delivered.
    EXPECT_EQ(count("session_owners"), 0) << "owners are dropped once their work is delivered";
}

// Signing a second account in while the first is tracking stops the running session, keeps it
// under the first account, and never starts tracking for the second.
TEST_F(ServiceUploadTest, SigningInAsAnotherAccountWhileTrackingSignsTheFirstOutFirst) {
    json demo = signIn();
    const std::string secondEmail = secondAccount();
    json second = signIn(secondEmail);
    storeUser(demo);
    // Nothing of the demo account reaches the service before the switch.
    fault("POST", "/v1/desktop/sessions", 1000, 503);

    HeadlessProcess& host = startHost({"--upload-interval", "0.3"});
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    // An end time on the active row shows the timer has already ticked at least once.
    ASSERT_TRUE(
        eventually([&] { return count("sessions WHERE is_active = 1 AND end_time IS NOT NULL") == 1; }));
    const std::string running = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    const std::size_t mark = host.jsonLines().size();

    ASSERT_EQ(host.call("login", {{"user", second}})["ok"], nullptr);
    // The switch must report the timer stopped within 5 s of the login call.
    auto stopped =
        host.waitFor([](const json& j) { return j.value("event", "") == "timer-active"; }, 5s, mark);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["payload"], false);
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 0);
    EXPECT_EQ(scalar("SELECT user_uuid FROM session_owners WHERE session_uuid = '" + running + "'"),
              demo["uuid"]);
    // A few ticks later still nothing runs: the first account's session is not split into the second's.
    const std::size_t ticks = host.jsonLines().size();
    // One tick after the switch, then 1.5 s more: no session was started for the second account in
    // between.
    ASSERT_TRUE(host.waitFor([](const json& j) { return j.value("event", "") == "time-update"; }, 5s, ticks));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 0);
    EXPECT_EQ(host.call("get_timer_status")["ok"], false);

    // Faults cleared, then three passes: the first account's session must still not be sent as the
    // second's.
    admin("DELETE", "/admin/faults");
    const std::size_t passes = stdoutCount("Monitor: Time to upload pending items");
    ASSERT_TRUE(
        eventually([&] { return stdoutCount("Monitor: Time to upload pending items") >= passes + 3; }));
    EXPECT_EQ(serviceSessions(secondEmail).count(running), 0u) << "never sent as the second account's";

    // The first account's work goes up once it signs in again.
    ASSERT_EQ(host.call("login", {{"user", demo}})["ok"], nullptr);
    // The first account's session is delivered once it signs in again.
    ASSERT_TRUE(eventually([&] { return serviceSessions().count(running) == 1; }));
    ASSERT_EQ(finishHost(), 0);
}

}  // namespace
}  // namespace kelvora::test
