// The import of today's sessions end to end: what the local service holds for the account is merged
// into the host's database after sign-in.
#include <algorithm>

#include "ServiceFixture.h"

namespace kelvora::test {
namespace {

using ServiceImportTest = ServiceFixture;

constexpr std::int64_t kMinute = 60'000;

json remoteSession(const std::string& uuid, std::int64_t start, std::optional<std::int64_t> end,
                   bool active = false) {
    return {{"uuid", uuid},
            {"projectId", "prj-website"},
            {"projectType", "Project"},
            {"startTime", start},
            {"endTime", end ? json(*end) : json(nullptr)},
            {"isActive", active},
            {"idleSeconds", 30},
            {"deductedSeconds", 20}};
}

TEST_F(ServiceImportTest, SignInMergesTodaysSessionsByTheirLength) {
    const std::int64_t now = nowMs();
    const std::int64_t start = now - 120 * kMinute;
    admin("POST", "/admin/sessions/today",
          {{"userEmail", m_email},
           {"sessions",
            {remoteSession("r-new", start, start + 15 * kMinute),
             remoteSession("r-longer", start, start + 45 * kMinute),
             remoteSession("r-equal", start, start + 30 * kMinute),
             remoteSession("r-running-short", now - 10 * kMinute, now - 5 * kMinute),
             remoteSession("r-running-long", now - 10 * kMinute, now + 10 * kMinute),
             remoteSession("r-open", start, std::nullopt, true),
             remoteSession("r-open-new", now - 3 * kMinute, std::nullopt, true)}}});

    // Signed out at start, so the start-up pass and import do nothing; the rows are seeded after.
    HeadlessProcess& host = startHost();
    ASSERT_TRUE(waitForLine("Monitor: Fetch daily sessions error: User not found"));
    auto local = [&](const std::string& uuid, std::int64_t begin, const std::string& end, int active) {
        sql("INSERT INTO sessions (uuid, project_id, start_time, end_time, is_active, keyboard_events, "
            "status) "
            "VALUES ('" +
            uuid + "', 'prj-website', " + std::to_string(begin) + ", " + end + ", " + std::to_string(active) +
            ", 77, 'pending')");
    };
    local("r-longer", start, std::to_string(start + 30 * kMinute), 0);
    local("r-equal", start, std::to_string(start + 30 * kMinute), 0);
    local("r-running-short", now - 10 * kMinute, "NULL", 1);
    local("r-running-long", now - 10 * kMinute, "NULL", 1);
    local("r-open", start, std::to_string(start + 1 * kMinute), 0);

    // No project selected: the timer's heartbeat then leaves the locally open sessions as seeded.
    json user = signIn();
    user["current_project_id"] = nullptr;
    ASSERT_EQ(host.call("login", {{"user", user}})["ok"], nullptr);
    ASSERT_TRUE(waitForLine("Monitor: Fetched 7 sessions from server."));
    ASSERT_EQ(finishHost(), 0);  // the import has finished once the host has ended

    struct Expect {
        const char* uuid;
        const char* status;
        const char* keyboard;
        std::string end;
        const char* active;
    };
    const Expect expected[] = {
        {"r-new", "done", "0", std::to_string(start + 15 * kMinute), "0"},
        {"r-longer", "done", "77", std::to_string(start + 45 * kMinute), "0"},
        {"r-equal", "pending", "77", std::to_string(start + 30 * kMinute), "0"},
        {"r-running-short", "pending", "77", "NULL", "1"},
        {"r-running-long", "done", "77", std::to_string(now + 10 * kMinute), "0"},
        {"r-open", "pending", "77", std::to_string(start + 1 * kMinute), "0"},
        // Running on the service and unknown here: running on another device, kept as known so far.
        {"r-open-new", "done", "0", std::to_string(now - 3 * kMinute), "0"},
    };
    for (const Expect& e : expected) {
        const std::string where = " FROM sessions WHERE uuid = '" + std::string(e.uuid) + "'";
        EXPECT_EQ(count("sessions WHERE uuid = '" + std::string(e.uuid) + "'"), 1) << e.uuid;
        EXPECT_EQ(scalar("SELECT status" + where), e.status) << e.uuid;
        EXPECT_EQ(scalar("SELECT keyboard_events" + where), e.keyboard) << e.uuid;
        EXPECT_EQ(scalar("SELECT end_time" + where), e.end) << e.uuid;
        EXPECT_EQ(scalar("SELECT is_active" + where), e.active) << e.uuid;
    }
    EXPECT_EQ(scalar("SELECT deducted_seconds FROM sessions WHERE uuid = 'r-longer'"), "20");
}

// One account tracked by a host on one data folder while another starts on a folder of its own: the
// session running on the first is brought over as what the service knows of it, and never runs (or
// counts on, or ends) on the second.
TEST_F(ServiceImportTest, ASessionRunningOnAnotherClientIsNotRunHere) {
    storeUser(signIn());
    HeadlessProcess& first = startHost({"--upload-interval", "0.5"});
    ASSERT_EQ(first.call("start_timer")["ok"], nullptr);
    const std::string uuid = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    ASSERT_TRUE(eventually([&] {
        auto sessions = serviceSessions();
        return sessions.count(uuid) == 1 && sessions[uuid]["isActive"] == true &&
               sessions[uuid]["endTime"].is_number();
    }));

    HeadlessProcess::Options options = hostOptions({"--upload-interval", "0.5"});
    options.dataDir = m_dir / "other-folder";
    HeadlessProcess second(options);
    ASSERT_TRUE(second.waitFor([](const json& j) { return j.contains("tray"); }, 20s)) << second.stderrText();
    const std::size_t mark = second.stdoutLines().size();
    ASSERT_EQ(second.call("login", {{"user", signIn()}})["ok"], nullptr);
    auto imported = [&] {
        const std::vector<std::string> lines = second.stdoutLines();
        return std::any_of(lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end(),
                           [](const std::string& line) {
                               return line.find("Monitor: Fetched 1 sessions") != std::string::npos;
                           });
    };
    ASSERT_TRUE(eventually(imported));
    const std::filesystem::path otherDb = options.dataDir / "auth_v2.db";
    auto otherScalar = [&](const std::string& query) {
        SQLite::Database db(otherDb.string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(db, query);
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    };
    ASSERT_TRUE(eventually(
        [&] { return otherScalar("SELECT count(*) FROM sessions WHERE uuid = '" + uuid + "'") == "1"; }));

    // Stored as ended where the service's copy ends, delivered, and not running here.
    const std::string where = " FROM sessions WHERE uuid = '" + uuid + "'";
    EXPECT_EQ(otherScalar("SELECT is_active" + where), "0");
    EXPECT_EQ(otherScalar("SELECT status" + where), "done");
    EXPECT_EQ(second.call("get_timer_status")["ok"], false);
    const std::string end = otherScalar("SELECT end_time" + where);
    const json total = second.call("get_project_today_total", {{"projectId", "prj-website"}})["ok"];
    // Ticks of the second host leave it as it is; the first one goes on tracking it.
    const std::int64_t serviceEnd = serviceSessions()[uuid]["endTime"];
    ASSERT_TRUE(eventually(
        [&] { return serviceSessions()[uuid]["endTime"].get<std::int64_t>() > serviceEnd + 1500; }));
    EXPECT_EQ(otherScalar("SELECT end_time" + where), end) << "the second host moved the session on";
    EXPECT_EQ(second.call("get_project_today_total", {{"projectId", "prj-website"}})["ok"], total);
    EXPECT_EQ(second.call("get_timer_status")["ok"], false);

    // Stopping the timer there (nothing runs) ends nothing here, and the second host sends nothing.
    ASSERT_EQ(second.call("stop_timer")["ok"], nullptr);
    EXPECT_EQ(first.call("get_timer_status")["ok"], true);
    EXPECT_EQ(second.finish(30s), 0);
    EXPECT_EQ(serviceSessions()[uuid]["isActive"], true);
    EXPECT_EQ(serviceSessions().size(), 1u);
    ASSERT_EQ(first.call("stop_timer")["ok"], nullptr);
    ASSERT_EQ(finishHost(), 0);
}

TEST_F(ServiceImportTest, UnusableAnswersEndTheImportQuietly) {
    struct Case {
        const char* name;
        int status;  ///< armed on the today's-sessions endpoint; 0 for none
        const char* line;
    };
    const Case cases[] = {
        {"empty list", 0, "Monitor: Fetched 0 sessions from server."},
        {"not a list", 200, nullptr},
        {"service error", 502, "Monitor: Failed to fetch daily sessions. Status: 502 Bad Gateway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin("DELETE", "/admin/faults");
        HeadlessProcess& host = startHost();
        ASSERT_TRUE(waitForLine("Monitor: Fetch daily sessions error: User not found"));
        if (c.status != 0) {
            fault("GET", "/v1/desktop/sessions/today", 1, c.status);
        }
        ASSERT_EQ(host.call("login", {{"user", signIn()}})["ok"], nullptr);
        // The import runs on the task pool: a host told to quit before the task started skips it.
        ASSERT_TRUE(eventually([&] { return !requestsTo("/v1/desktop/sessions/today").empty(); }));
        ASSERT_EQ(finishHost(), 0);
        EXPECT_EQ(requestsTo("/v1/desktop/sessions/today").size(), 1u) << "none at start-up, signed out";
        admin("DELETE", "/admin/requests");
        EXPECT_EQ(stdoutCount("Monitor: Syncing daily sessions from server..."), 2u);
        if (c.line != nullptr) {
            EXPECT_TRUE(stdoutHas(c.line) || stderrHas(c.line));
        }
        EXPECT_FALSE(stdoutHas("Monitor: Fetched") && c.line == nullptr) << "no line after the request";
        EXPECT_EQ(count("sessions"), 0);
        sql("DELETE FROM users; DELETE FROM projects");
    }
}

}  // namespace
}  // namespace kelvora::test
