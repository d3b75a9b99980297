// The import of today's sessions end to end: what the local service holds for the account is merged
// into the host's database after sign-in.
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
        {"r-open-new", "done", "0", "NULL", "1"},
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
