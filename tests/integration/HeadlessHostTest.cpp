// The headless host end to end: the real binary, a real database file, the real secret service and
// X server (started by scripts/with-test-services.sh).
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "common/LocalTime.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "platform/PlatformFactory.h"
#include "support/HeadlessProcess.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/TestServices.h"

namespace kelvora::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isTray(const json& j) {
    return j.contains("tray");
}

/// Waits until start-up has built its first tray menu: from then on the store is ready.
json waitReady(HeadlessProcess& host) {
    // Waits up to 20 s for the first tray line and returns only its "tray" array. On timeout the
    // exception carries the host's stderr, so a start-up crash shows its own message instead of a
    // bare timeout.
    auto tray = host.waitFor(isTray, 20s);
    if (!tray) {
        throw std::runtime_error("host did not start: " + host.stderrText());
    }
    return (*tray)["tray"];
}

// Collects each menu entry's "id" in menu order, so comparing the result with a vector checks both
// which entries appear and their order.
std::vector<std::string> ids(const json& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) {
        out.push_back(item["id"]);
    }
    return out;
}

// Probes the keyring by reading an item under the bundle identifier. ok() reports only that the
// service answered; a missing item still counts as usable, because a successful read can hold no
// value (see the sign-out check below).
bool secretServiceUsable() {
    auto platform = platform::makeSystemPlatform(kelvora::core::config::kBundleIdentifier);
    return platform.credentials->read("kelvora-probe", ports::CredentialStore::Kind::Access).ok();
}

// Fails the test when servicesRequired() says the services must be present, and otherwise skips
// it. The do/while(0) wrapper lets the macro be used as one statement, even inside an unbraced if.
#define REQUIRE_SECRET_SERVICE()                                                \
    do {                                                                        \
        if (!secretServiceUsable()) {                                           \
            if (servicesRequired()) {                                           \
                FAIL() << "no secret service in this session";                  \
            }                                                                   \
            GTEST_SKIP() << "no secret service (run under with-test-services)"; \
        }                                                                       \
    } while (0)

// Reads the whole file in binary mode, so a search can find a substring anywhere in the raw
// database pages, not just in readable rows.
std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own TempDir as the host's data folder, so database files and keyring scopes
// never carry over between tests.
class HeadlessHostTest : public ::testing::Test {
protected:
    // Base options that only point the host at this test's folder; tests add environment changes
    // on top of the returned copy.
    HeadlessProcess::Options options() {
        HeadlessProcess::Options o;
        o.dataDir = m_dir.path();
        return o;
    }
    // The database file the host creates inside its data folder; tests seed it before start-up or
    // inspect it after finish().
    std::filesystem::path dbPath() const { return m_dir / "auth_v2.db"; }

    /// Everything inside one transaction of one short-lived connection, as another process would.
    void sql(const std::string& statements) {
        // The 5000 ms busy timeout makes this connection wait while the running host holds the
        // write lock, instead of failing at once; exec runs every ';'-separated statement in the
        // string.
        SQLite::Database db(dbPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        db.exec(statements);
    }

    TempDir m_dir;
};

TEST_F(HeadlessHostTest, FreshDataFolderGetsTheFiveTablesAndSignedOutMenu) {
    HeadlessProcess host(options());
    json menu = waitReady(host);
    // The signed-out menu has exactly these four entries in this order; the logged-in entries must
    // not appear.
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"show", "status", "login", "quit"}));
    EXPECT_EQ(menu[0]["text"], "Show Quorvane");
    EXPECT_EQ(menu[1]["text"], "Not Logged In");
    EXPECT_EQ(menu[1]["enabled"], false);
    // A null "ok" from check_auth means no user is stored.
    EXPECT_EQ(host.call("check_auth")["ok"], nullptr);
    // Gives start-up time to emit a request-login event if it were going to. The loop below then
    // scans every line the host wrote before it exited.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(host.finish(), 0);
    for (const auto& line : host.jsonLines()) {
        EXPECT_NE(line.value("event", ""), "request-login") << "no user is stored";
    }

    // Opened only after finish(), so the host's connection is closed and the file holds its final
    // schema.
    SQLite::Database db(dbPath().string());
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> expected = {
        {"users",
         {{"uuid", "TEXT"},
          {"name", "TEXT"},
          {"email", "TEXT"},
          {"token", "TEXT"},
          {"refresh_token", "TEXT"},
          {"current_project_id", "TEXT"}}},
        {"projects",
         {{"id", "TEXT"},
          {"name", "TEXT"},
          {"weekly_limit_hours", "REAL"},
          {"daily_limit_hours", "REAL"},
          {"screenshots_enabled", "INTEGER"},
          {"total_hours_this_week", "REAL"}}},
        {"sessions",
         {{"id", "INTEGER"},
          {"uuid", "TEXT"},
          {"project_id", "TEXT"},
          {"project_type", "TEXT"},
          {"duration_minutes", "INTEGER"},
          {"target_name", "TEXT"},
          {"start_time", "INTEGER"},
          {"end_time", "INTEGER"},
          {"is_active", "INTEGER"},
          {"idle_seconds", "INTEGER"},
          {"deducted_seconds", "INTEGER"},
          {"keyboard_events", "INTEGER"},
          {"mouse_events", "INTEGER"},
          {"status", "TEXT"}}},
        {"pending_screenshots",
         {{"id", "INTEGER"},
          {"session_uuid", "TEXT"},
          {"project_id", "TEXT"},
          {"timestamp", "INTEGER"},
          {"image_data", "TEXT"}}},
        {"activity_logs",
         {{"id", "INTEGER"},
          {"session_uuid", "TEXT"},
          {"project_id", "TEXT"},
          {"timestamp", "INTEGER"},
          {"app_name", "TEXT"},
          {"window_title", "TEXT"},
          {"url", "TEXT"}}},
    };
    // Internal tables such as sqlite_sequence, which AUTOINCREMENT creates, are excluded by the
    // name filter, so only the host's own tables are compared.
    std::set<std::string> tables;
    SQLite::Statement list(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (list.executeStep()) {
        tables.insert(list.getColumn(0).getString());
    }
    // The five tables, and beside them the owners of work a sign-out left undelivered, the day
    // view's copies of today's last screenshot and sample, when the project list was fetched, and
    // the warnings before a limit already shown.
    EXPECT_EQ(tables, (std::set<std::string>{"users", "projects", "sessions", "pending_screenshots",
                                             "activity_logs", "session_owners", "kept_today",
                                             "project_list_fetch", "limit_warnings"}));
    for (const auto& [table, columns] : expected) {
        SQLite::Statement info(db, "PRAGMA table_info(" + table + ")");
        std::vector<std::pair<std::string, std::string>> actual;
        while (info.executeStep()) {
            // Column 1 of table_info is the column name and column 2 its declared type, so both
            // names and type spelling must match.
            actual.emplace_back(info.getColumn(1).getString(), info.getColumn(2).getString());
        }
        EXPECT_EQ(actual, columns) << table;
    }
    // Reads the stored CREATE statement text to confirm projects has a primary key on id; the
    // duplicate-project sign-in in a later test relies on that key.
    std::string projectsSql =
        db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'projects'").getString();
    EXPECT_NE(projectsSql.find("PRIMARY KEY (id)"), std::string::npos) << projectsSql;
}

// Seeds a schema with 13 session columns and no status. s-1 ran 1000 to 2000, its end_time being
// the last heartbeat; s-2 has a NULL end_time. Both are left marked active.
TEST_F(HeadlessHostTest, OlderFileIsRebuiltKeepingRowsAndStaleSessionsCloseAtLastHeartbeat) {
    // An earlier version's sessions table without `status`, a projects table with lower-case types,
    // one session left running (last heartbeat at 2000) and one that never had a heartbeat.
    sql("CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, project_id TEXT "
        "NOT NULL,"
        " project_type TEXT DEFAULT 'Project', duration_minutes INTEGER DEFAULT 0, target_name TEXT,"
        " start_time INTEGER NOT NULL, end_time INTEGER, is_active INTEGER DEFAULT 0, idle_seconds INTEGER "
        "DEFAULT 0,"
        " deducted_seconds INTEGER DEFAULT 0, keyboard_events INTEGER DEFAULT 0, mouse_events INTEGER "
        "DEFAULT 0);"
        "INSERT INTO sessions (uuid, project_id, start_time, end_time, is_active, keyboard_events)"
        " VALUES ('s-1', 'p1', 1000, 2000, 1, 42);"
        "INSERT INTO sessions (uuid, project_id, start_time, end_time, is_active) VALUES ('s-2', 'p1', 5000, "
        "NULL, 1);"
        "CREATE TABLE projects (id text NOT NULL, name text NOT NULL, weekly_limit_hours real,"
        " daily_limit_hours real, screenshots_enabled integer DEFAULT 1, total_hours_this_week real);"
        "INSERT INTO projects (id, name) VALUES ('p1', 'Kept');"
        "CREATE TABLE pending_screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, session_uuid TEXT NOT NULL,"
        " project_id TEXT NOT NULL, timestamp INTEGER NOT NULL, image_data TEXT NOT NULL);"
        "INSERT INTO pending_screenshots (session_uuid, project_id, timestamp, image_data)"
        " VALUES ('s-1', 'p1', 1500, 'UklGRg==');");

    HeadlessProcess host(options());
    // Start-up alone must migrate the file and close the stale sessions; no command is sent before
    // the host exits.
    waitReady(host);
    ASSERT_EQ(host.finish(), 0);

    SQLite::Database db(dbPath().string());
    // 14 is the seeded 13 columns plus the added status column.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM pragma_table_info('sessions')").getInt(), 14);
    SQLite::Statement rows(
        db, "SELECT uuid, is_active, end_time, status, keyboard_events FROM sessions ORDER BY id");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getString(), "s-1");
    EXPECT_EQ(rows.getColumn(1).getInt(), 0);
    // Trace: s-1 has end_time 2000, so it closes at 2000 rather than at the start-up time. s-2 has
    // no end_time, so it closes at its start_time of 5000.
    EXPECT_EQ(rows.getColumn(2).getInt64(), 2000) << "closed at its last heartbeat, not at start-up";
    EXPECT_EQ(rows.getColumn(3).getString(), "pending");
    // The keyboard_events value of 42 survives the rebuild, showing rows are copied across rather
    // than recreated with defaults.
    EXPECT_EQ(rows.getColumn(4).getInt(), 42);
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getString(), "s-2");
    EXPECT_EQ(rows.getColumn(1).getInt(), 0);
    EXPECT_EQ(rows.getColumn(2).getInt64(), 5000) << "no heartbeat: closed at its start";
    EXPECT_FALSE(rows.executeStep());
    // The seeded projects table differs from the expected one only in the case of its types
    // ("text", "real"), so its row is still there after start-up.
    EXPECT_EQ(db.execAndGet("SELECT name FROM projects").getString(), "Kept")
        << "case-only type change keeps the table";
    // The pending screenshot row keeps its image data unchanged through start-up.
    EXPECT_EQ(db.execAndGet("SELECT image_data FROM pending_screenshots").getString(), "UklGRg==");
}

TEST_F(HeadlessHostTest, CommandSurfaceDecodesArgumentsBeforeRunning) {
    HeadlessProcess host(options());
    waitReady(host);
    // Argument decoding succeeds here, so the command runs and returns its greeting.
    EXPECT_EQ(host.call("greet", {{"name", "Ada"}})["ok"], "Hello, Ada! You've been greeted from Engine!");

    // One command the host must refuse. Each string in mentions must appear in the error text, so
    // the message names the bad argument and/or the command.
    struct Case {
        std::string cmd;
        json args;
        std::vector<std::string> mentions;
    };
    // Each case fails at a different decoding step. They are an unknown command, a snake_case key
    // where projectId is expected, a negative idleTime, a fractional idleTime, a string where a
    // bool is expected, and a missing targetName. The rest are a number for greet's name, an array
    // instead of an argument object, and a user object missing required fields.
    const std::vector<Case> refused = {
        {"no_such_command", json::object(), {"no_such_command", "not found"}},
        {"set_current_project", {{"project_id", "p1"}}, {"projectId", "set_current_project"}},
        {"process_idle_choice",
         {{"idleTime", -5}, {"keep", true}, {"resume", false}},
         {"idleTime", "process_idle_choice"}},
        {"process_idle_choice", {{"idleTime", 1.5}, {"keep", true}, {"resume", false}}, {"idleTime"}},
        {"process_idle_choice", {{"idleTime", 5}, {"keep", "yes"}, {"resume", false}}, {"keep"}},
        {"start_break", {{"policyId", "b"}, {"durationMinutes", 5}}, {"targetName", "start_break"}},
        {"greet", {{"name", 5}}, {"name", "greet"}},
        {"greet", json::array(), {"greet"}},
        {"login", {{"user", {{"uuid", "u"}}}}, {"user", "login"}},
    };
    for (const auto& c : refused) {
        json answer = host.call(c.cmd, c.args);
        // ASSERT stops at the first case that does not return an error, since reading
        // answer["error"] below needs the key to exist.
        ASSERT_TRUE(answer.contains("error")) << c.cmd << " " << c.args.dump() << " -> " << answer.dump();
        for (const auto& word : c.mentions) {
            EXPECT_NE(answer["error"].get<std::string>().find(word), std::string::npos)
                << answer["error"] << " should name " << word;
        }
    }
    // The same command with the camelCase key succeeds, so the earlier refusal came only from the
    // key's spelling.
    EXPECT_EQ(host.call("set_current_project", {{"projectId", "p1"}})["ok"], nullptr);

    // A line that is not JSON still gets an error line; its id is null because no id could be read
    // from the input.
    host.send("this is not json");
    EXPECT_TRUE(host.waitFor([](const json& j) { return j.contains("error") && j["id"].is_null(); }));
}

// Every token contains "-secret", a marker later searched for in the raw database bytes and in
// keyring reads.
json demoUser(const std::string& uuid, json projects) {
    return {{"uuid", uuid},
            {"name", "Ada Lovelace"},
            {"email", "ada@example.test"},
            {"token", "access-" + uuid + "-secret"},
            {"refresh_token", "refresh-" + uuid + "-secret"},
            {"projects", std::move(projects)},
            {"current_project_id", "p1"}};
}

// Uses the camelCase keys the login command reads. weeklyLimitHours is given as the integer 40;
// check_auth later returns it as 40.0.
json project(const std::string& id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"weeklyLimitHours", 40},
            {"dailyLimitHours", nullptr},
            {"screenshotsEnabled", true},
            {"totalHoursThisWeek", 12.5}};
}

TEST_F(HeadlessHostTest, LoginCheckAuthAndLogoutKeepTokensOutOfTheFile) {
    // Skipped, or failed when services are required, if the keyring cannot be reached, since
    // tokens live only there.
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    // The keyring outlives the temp folder, so a time-based uuid keeps this run's items apart from
    // those of earlier runs.
    const std::string uuid = "user-" + std::to_string(nowMs());
    {
        HeadlessProcess host(options());
        waitReady(host);
        // Lines already received, including the start-up tray, are skipped by waitFor from this
        // mark, so only the menu rebuilt after login matches.
        std::size_t mark = host.jsonLines().size();
        json user = demoUser(uuid, {project("p1", "Alpha"), project("p2", "Beta")});
        ASSERT_EQ(host.call("login", {{"user", user}})["ok"], nullptr);
        auto menu = host.waitFor(isTray, 5s, mark);
        ASSERT_TRUE(menu);
        EXPECT_EQ(ids((*menu)["tray"]),
                  (std::vector<std::string>{"show", "status", "project_display", "start_timer", "stop_timer",
                                            "logout", "quit"}));
        EXPECT_EQ((*menu)["tray"][1]["text"], "Logged in as ada@example.test");
        EXPECT_EQ((*menu)["tray"][2]["text"], "Project: Alpha");

        // Kept so the failed sign-in below can be shown to leave the stored user unchanged.
        json stored = host.call("check_auth")["ok"];
        // The exact text pins the key order, the 40 returned as 40.0, the null daily limit, and
        // both tokens being read back from the keyring.
        EXPECT_EQ(
            host.callRaw("check_auth"),
            R"({"id":3,"ok":{"uuid":")" + uuid +
                R"(","name":"Ada Lovelace","email":"ada@example.test","token":"access-)" + uuid +
                R"(-secret","refresh_token":"refresh-)" + uuid +
                R"(-secret","projects":[{"id":"p1","name":"Alpha","weeklyLimitHours":40.0,"dailyLimitHours":null,)"
                R"("screenshotsEnabled":true,"totalHoursThisWeek":12.5},{"id":"p2","name":"Beta","weeklyLimitHours":40.0,)"
                R"("dailyLimitHours":null,"screenshotsEnabled":true,"totalHoursThisWeek":12.5}],"current_project_id":"p1"}})");

        // Two projects with one id: the whole sign-in is rolled back.
        json duplicate = demoUser(uuid + "-other", {project("p9", "A"), project("p9", "B")});
        // Two projects share id p9, which violates the projects primary key, so SQLite refuses the
        // insert and the host reports its error text.
        json refused = host.call("login", {{"user", duplicate}});
        ASSERT_TRUE(refused.contains("error"));
        EXPECT_NE(refused["error"].get<std::string>().find("UNIQUE constraint failed"), std::string::npos);
        // The earlier user, projects and tokens are still what check_auth returns, so the refused
        // sign-in left nothing behind.
        EXPECT_EQ(host.call("check_auth")["ok"], stored);
        ASSERT_EQ(host.finish(), 0);
    }
    // Read after the host has exited; no "-secret" marker may appear anywhere in the file,
    // including in free pages.
    std::string bytes = fileBytes(dbPath());
    EXPECT_EQ(bytes.find("-secret"), std::string::npos) << "no token may reach the database file";

    {
        // A stored user makes start-up remind the interface to restore the session.
        HeadlessProcess host(options());
        waitReady(host);
        // A second start on the same folder finds the stored user and emits request-login without
        // any command being sent.
        EXPECT_TRUE(host.waitFor([](const json& j) { return j.value("event", "") == "request-login"; }, 5s));

        // This sign-in has no refresh_token or current_project_id and an empty project list. Each
        // of these must replace the stored values, not merge with them.
        json bare = {{"uuid", uuid},
                     {"name", "Ada"},
                     {"email", "ada@example.test"},
                     {"token", "t2-secret"},
                     {"projects", json::array()}};
        ASSERT_EQ(host.call("login", {{"user", bare}})["ok"], nullptr);
        json stored = host.call("check_auth")["ok"];
        EXPECT_EQ(stored["projects"], json::array());
        EXPECT_EQ(stored["current_project_id"], nullptr);
        EXPECT_EQ(stored["refresh_token"], nullptr) << "a sign-in without refresh token removes the old one";
        EXPECT_EQ(stored["token"], "t2-secret");

        std::size_t mark = host.jsonLines().size();
        // logout is checked both through the rebuilt signed-out menu and through a null
        // check_auth.
        ASSERT_EQ(host.call("logout")["ok"], nullptr);
        auto menu = host.waitFor(isTray, 5s, mark);
        ASSERT_TRUE(menu);
        EXPECT_EQ(ids((*menu)["tray"]), (std::vector<std::string>{"show", "status", "login", "quit"}));
        EXPECT_EQ(host.call("check_auth")["ok"], nullptr);
        ASSERT_EQ(host.finish(), 0);
    }
    // Keyring items are scoped by an application id derived from the data folder, so this reads
    // exactly where the host wrote.
    auto platform = platform::makeSystemPlatform(kelvora::core::config::applicationIdFor(m_dir.path()));
    auto access = platform.credentials->read(uuid, ports::CredentialStore::Kind::Access);
    ASSERT_TRUE(access.ok()) << access.message();
    // The read succeeds but holds no value: the item is gone, not unreachable.
    EXPECT_FALSE(access->has_value()) << "sign-out removes the token items";
}

TEST_F(HeadlessHostTest, TheTrayFollowsTheSelectionAndARefusedTrayStartIsANotification) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    HeadlessProcess host(options());
    waitReady(host);
    json spent = project("p2", "Beta");
    // A daily limit of 0 hours means this project cannot start a timer today.
    spent["dailyLimitHours"] = 0;  // nothing more today
    ASSERT_EQ(host.call("login", {{"user", demoUser("user-" + std::to_string(nowMs()),
                                                    {project("p1", "Alpha"), spent})}})["ok"],
              nullptr);

    // Selected while nothing runs: the menu names it at once.
    std::size_t mark = host.jsonLines().size();
    // With no timer running, selecting a project rebuilds the tray, whose third entry names the
    // selection.
    ASSERT_EQ(host.call("set_current_project", {{"projectId", "p2"}})["ok"], nullptr);
    auto menu = host.waitFor(isTray, 5s, mark);
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)["tray"][2]["text"], "Project: Beta");

    // Start from the tray, refused: a notification line with the limit and an action.
    mark = host.jsonLines().size();
    // A {"menu": id} line acts like a click on that tray entry.
    host.send(R"({"menu": "start_timer"})");
    auto shown = host.waitFor([](const json& j) { return j.contains("notification"); }, 5s, mark);
    ASSERT_TRUE(shown);
    const json& n = (*shown)["notification"];
    EXPECT_EQ(n["title"], "Timer not started");
    EXPECT_EQ(n["body"], "Daily limit reached for this project");
    EXPECT_EQ(n["actions"], json::parse(R"([{"id": "show", "label": "Open Kelvora"}])"));
    // The refusal leaves no timer running.
    EXPECT_EQ(host.call("get_timer_status")["ok"], false);

    // Its action shows the main window.
    mark = host.jsonLines().size();
    // Replies to the notification by its id with the action id it offered; the host answers with a
    // window line showing the main window.
    host.send(json{{"notification_action", {{"id", n["id"]}, {"action", "show"}}}}.dump());
    EXPECT_TRUE(host.waitFor(
        [](const json& j) { return j.value("window", "") == "main" && j.value("action", "") == "show"; }, 5s,
        mark));
}

TEST_F(HeadlessHostTest, SignInRemovesOtherAccountsTokenItemsOfItsOwnDataFolderOnly) {
    // Needs the keyring; items of two data folders are compared there.
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    using Kind = ports::CredentialStore::Kind;
    const std::string first = "user-a-" + std::to_string(nowMs());
    const std::string second = "user-b-" + std::to_string(nowMs());
    const std::string stray = "user-stray-" + std::to_string(nowMs());
    // This host's schema, and that of another data folder (another profile) on the same keyring.
    TempDir otherFolder;
    // Two platforms with application ids from two folders, as two profiles on one keyring would
    // have; the assertion confirms the ids really differ.
    auto mine = platform::makeSystemPlatform(kelvora::core::config::applicationIdFor(m_dir.path()));
    auto other = platform::makeSystemPlatform(kelvora::core::config::applicationIdFor(otherFolder.path()));
    ASSERT_NE(kelvora::core::config::applicationIdFor(m_dir.path()),
              kelvora::core::config::applicationIdFor(otherFolder.path()));
    // A sign-out that could not reach the keyring left these behind.
    ASSERT_TRUE(mine.credentials->write(stray, Kind::Refresh, "stray-secret").ok());
    ASSERT_TRUE(other.credentials->write(first, Kind::Access, "other-profile-secret").ok());

    HeadlessProcess host(options());
    waitReady(host);
    ASSERT_EQ(host.call("login", {{"user", demoUser(first, {project("p1", "Alpha")})}})["ok"], nullptr);
    // The first sign-in removes this folder's stray item, not only items of the previous user.
    EXPECT_EQ(*mine.credentials->read(stray, Kind::Refresh), std::nullopt);
    EXPECT_EQ(*mine.credentials->read(first, Kind::Access), "access-" + first + "-secret");

    // Signing in as another user removes both of the first user's items in this folder and writes
    // the second user's.
    ASSERT_EQ(host.call("login", {{"user", demoUser(second, {project("p1", "Alpha")})}})["ok"], nullptr);
    EXPECT_EQ(host.call("check_auth")["ok"]["uuid"], second);
    for (Kind kind : {Kind::Access, Kind::Refresh}) {
        EXPECT_EQ(*mine.credentials->read(first, kind), std::nullopt) << ports::kindName(kind);
    }
    EXPECT_EQ(*mine.credentials->read(second, Kind::Refresh), "refresh-" + second + "-secret");
    // The other folder's item for the same uuid is untouched, because removal stays within the
    // host's own application id.
    EXPECT_EQ(*other.credentials->read(first, Kind::Access), "other-profile-secret")
        << "another data folder's tokens are not this host's to remove";

    ASSERT_EQ(host.call("logout")["ok"], nullptr);
    EXPECT_EQ(host.finish(), 0);
    (void)other.credentials->remove(first, Kind::Access);
}

/// A fixed-offset zone in which it is around noon now, so a test's "today" has room on both sides.
std::string noonZone() {
    // Offset runs from 12 − 23 = −11 to 12 − 0 = +12 hours. At 15:00 UTC the offset is −3, giving
    // "KLV+3" and 12:00 local; at 03:00 UTC it is +9, giving "KLV-9".
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's struct instead of shared static storage.
    gmtime_r(&t, &utc);
    int offset = 12 - utc.tm_hour;  // local = utc + offset
    // POSIX zones count west as positive.
    return "KLV" + std::string(offset > 0 ? "-" : "+") + std::to_string(std::abs(offset));
}

TEST_F(HeadlessHostTest, TodayTotalsBreaksAndTimerStatus) {
    const std::string zone = noonZone();
    // The test process and the child get the same zone, so localMidnightMs here and the host's
    // "today" agree on the day's start.
    const ScopedTimeZone local(zone);
    HeadlessProcess::Options o = options();
    o.env["TZ"] = zone;
    HeadlessProcess host(o);
    waitReady(host);

    const std::int64_t now = nowMs();
    const std::int64_t midnight = common::localMidnightMs(now);
    const std::int64_t hour = 3600 * 1000;
    // Builds one INSERT for a session row. An end below 0 writes NULL, and randomblob gives each
    // row a distinct uuid.
    auto row = [](const std::string& project, const std::string& type, std::int64_t start, std::int64_t end,
                  int active, int deducted) {
        return "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, "
               "deducted_seconds) VALUES (lower(hex(randomblob(8))), '" +
               project + "', '" + type + "', " + std::to_string(start) + ", " +
               (end < 0 ? std::string("NULL") : std::to_string(end)) + ", " + std::to_string(active) + ", " +
               std::to_string(deducted) + ");";
    };
    // The p1 "Project" rows today contribute 1 s (1999 ms truncated), 0 (600 s minus 900 s
    // deducted is floored at 0), 3540 s (3600 s minus 60 s), 0 for the inactive row without an
    // end, and 0 for the row begun before midnight. That totals 3541 s.
    sql(row("p1", "Project", now - 3 * hour, now - 3 * hour + 1999, 0, 0) +          // 1 s
        row("p1", "Project", now - 2 * hour, now - 2 * hour + 600000, 0, 900) +      // 600 - 900 -> 0
        row("p1", "Project", now - 2 * hour, now - hour, 0, 60) +                    // 3540 s
        row("p1", "Project", now - 90 * 60000, -1, 0, 0) +                           // ended without end: 0
        row("p1", "Project", midnight - 600000, midnight + 600000, 0, 0) +           // began yesterday: 0
        row("p1", "WorkBreakPolicy", now - hour, now - hour + 60000, 0, 0) +         // a break: 0
        row("p2", "Project", now - hour, now, 0, 0) +                                // another project
        row("b1", "WorkBreakPolicy", now - 4 * hour, now - 4 * hour + 1000, 0, 0) +  //
        row("b1", "WorkBreakPolicy", now - hour, now - hour + 1000, 0, 0) +          //
        row("b0", "WorkBreakPolicy", midnight - hour, midnight - hour + 1000, 0, 0));

    // 3541 s is 0 h 59 min 1 s. A project with no rows gives zero, not an error.
    EXPECT_EQ(host.call("get_project_today_total", {{"projectId", "p1"}})["ok"], "00:59:01");
    EXPECT_EQ(host.call("get_project_today_total", {{"projectId", "nothing"}})["ok"], "00:00:00");
    // Used break ids are the project_id values of today's WorkBreakPolicy rows, each listed once.
    // That gives b1 twice and p1 once; b0 ended before midnight, so it is left out.
    json used = host.call("get_used_break_ids")["ok"];
    EXPECT_EQ(std::set<std::string>(used.begin(), used.end()), (std::set<std::string>{"b1", "p1"}))
        << "each policy once; yesterday's b0 is not listed";
    // Nothing has reported idle time yet, so the answer is null.
    EXPECT_EQ(host.call("get_idle_time")["ok"], nullptr);
    EXPECT_EQ(host.call("get_timer_status")["ok"], false);

    // A running session counts up to now and makes the timer status true.
    sql(row("p1", "Project", nowMs() - 10000, -1, 1, 0));
    EXPECT_EQ(host.call("get_timer_status")["ok"], true);
    std::string total = host.call("get_project_today_total", {{"projectId", "p1"}})["ok"];
    // HH:MM:SS strings have fixed width, so string comparison orders them like durations; the
    // upper bound leaves 49 s of slack.
    EXPECT_GE(total, "00:59:11");
    EXPECT_LT(total, "01:00:00");
}

TEST_F(HeadlessHostTest, PermissionsFollowTheDisplay) {
    // Needs an X display for the granted half of the test.
    KELVORA_NEEDS_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    {
        HeadlessProcess host(options());
        waitReady(host);
        const json granted = host.call("check_permissions")["ok"];
        EXPECT_EQ(granted["accessibility"], true) << granted;
        EXPECT_EQ(granted["screenRecording"], true) << granted;
        EXPECT_FALSE(granted.contains("reason")) << granted;
        EXPECT_EQ(granted["details"]["accessibility"], json({{"backend", "x11-xinput2"}, {"prompts", false}}))
            << granted;
        EXPECT_EQ(granted["details"]["screenRecording"], json({{"backend", "x11"}, {"prompts", false}}))
            << granted;
        // An X11 desktop has no permission to ask for: the permissions view shows no "Enable".
        EXPECT_EQ(host.call("can_request_permissions")["ok"], false);
        // Both calls answer null; the outcome appears only as text in the host's output, which
        // waitForText watches.
        EXPECT_EQ(host.call("open_permissions_settings", {{"typeName", "camera"}})["ok"], nullptr);
        EXPECT_TRUE(host.waitForText("Unknown permission type: camera"));
        EXPECT_EQ(host.call("open_permissions_settings", {{"typeName", "accessibility"}})["ok"], nullptr);
        EXPECT_TRUE(host.waitForText("Requesting accessibility permission and opening settings"));
    }
    HeadlessProcess::Options o = options();
    // A nullopt value removes DISPLAY from the child's environment instead of setting it to an
    // empty string.
    o.env["DISPLAY"] = std::nullopt;
    HeadlessProcess host(o);
    waitReady(host);
    // Without any desktop: nothing granted, and each permission says why.
    const json refused = host.call("check_permissions")["ok"];
    EXPECT_EQ(refused["accessibility"], false) << refused;
    EXPECT_EQ(refused["screenRecording"], false) << refused;
    EXPECT_TRUE(refused["details"]["accessibility"].contains("reason")) << refused;
    // With no display, the screen-recording backend name is empty and a reason is given in its
    // place.
    EXPECT_EQ(refused["details"]["screenRecording"]["backend"], "") << refused;
    EXPECT_TRUE(refused["details"]["screenRecording"].contains("reason")) << refused;
}

/// The number of threads of process `pid` ("Threads:" in /proc/<pid>/status), 0 once it is gone.
int threadsOf(pid_t pid) {
    // A line looks like "Threads:\t7": substr(8) leaves "\t7", and stoi skips the leading tab. An
    // unreadable file gives no lines, hence 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return 0;
}

TEST_F(HeadlessHostTest, BurstOfAsyncCommandsRunsOnTheBoundedTaskPool) {
    HeadlessProcess host(options());
    waitReady(host);
    // Start-up work (first upload pass, import) has ended once check_auth answers after it.
    EXPECT_EQ(host.call("check_auth")["ok"], nullptr);
    const int before = threadsOf(host.pid());
    ASSERT_GT(before, 0);

    std::atomic<bool> done{false};
    std::atomic<int> peak{before};
    // Samples the thread count every 200 µs while the burst runs. Only this thread writes peak, so
    // the separate load and store cannot lose an update.
    std::thread sampler([&] {
        while (!done.load()) {
            peak.store(std::max(peak.load(), threadsOf(host.pid())));
            std::this_thread::sleep_for(200us);
        }
    });
    // Ids start at 100000 so the burst's answers can be told apart from earlier calls on this
    // host.
    constexpr int kBurst = 1000;
    constexpr int kFirstId = 100000;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) {
        burst += json{{"id", kFirstId + i}, {"cmd", "check_permissions"}}.dump() + "\n";
    }
    // Drops the newline after the last command, so the 1000 commands go out as one write joined by
    // newlines.
    burst.pop_back();
    host.send(burst);

    std::set<int> answered;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // jsonLines() returns every line received so far on each pass; the set removes repeats, and
    // the loop ends at 1000 distinct answers or after 60 s.
    while (static_cast<int>(answered.size()) < kBurst && std::chrono::steady_clock::now() < deadline) {
        for (const json& line : host.jsonLines()) {
            if (line.contains("id") && line["id"].is_number_integer() && line["id"] >= kFirstId &&
                line.contains("ok")) {
                answered.insert(line["id"].get<int>());
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    sampler.join();
    EXPECT_EQ(static_cast<int>(answered.size()), kBurst);
    std::cout << "threads before the burst: " << before << ", peak during it: " << peak.load() << "\n";
    // The pool may not have started all its workers before the burst; it never exceeds its bound.
    EXPECT_LE(peak.load(), before + static_cast<int>(core::App::kTaskPoolThreads));
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(HeadlessHostTest, BrokenDatabaseStillStartsAndUnusableDataFolderIsFatal) {
    {
        // 4096 bytes of 'x' have no valid SQLite header, so opening the database fails while the
        // file itself exists.
        std::ofstream(dbPath()) << std::string(4096, 'x');
        HeadlessProcess host(options());
        waitReady(host);
        // Commands that do not need the store keep working, while check_auth reports an error.
        EXPECT_EQ(host.call("greet", {{"name", "Bo"}})["ok"], "Hello, Bo! You've been greeted from Engine!");
        EXPECT_TRUE(host.call("check_auth").contains("error"));
        ASSERT_EQ(host.finish(), 0);
        EXPECT_NE(host.stderrText().find("Failed to init db: "), std::string::npos) << host.stderrText();
    }
    // A regular file stands where a directory would have to be, so the data folder below it cannot
    // be created.
    std::ofstream(m_dir / "plain-file") << "x";
    HeadlessProcess::Options o = options();
    o.dataDir = m_dir / "plain-file" / "data";
    HeadlessProcess host(o);
    // The host exits with status 1 without waiting for a tray, because it cannot proceed without a
    // data folder.
    EXPECT_EQ(host.finish(), 1);
    EXPECT_NE(host.stderrText().find("failed to create app data dir"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::test
