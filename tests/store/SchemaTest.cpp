#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "store/Activity.h"
#include "store/Database.h"
#include "store/Sessions.h"

namespace kelvora::store {
namespace {

using Columns = std::vector<std::string>;

// Each column is written as "name TYPE" in declared order, the form the fixture's columns helper
// is compared against. The map holds only the five core tables; the side tables are checked
// separately in the fresh-file test.
const std::map<std::string, Columns>& currentTables() {
    static const std::map<std::string, Columns> tables{
        {"users",
         {"uuid TEXT", "name TEXT", "email TEXT", "token TEXT", "refresh_token TEXT",
          "current_project_id TEXT"}},
        {"projects",
         {"id TEXT", "name TEXT", "weekly_limit_hours REAL", "daily_limit_hours REAL",
          "screenshots_enabled INTEGER", "total_hours_this_week REAL"}},
        {"sessions",
         {"id INTEGER", "uuid TEXT", "project_id TEXT", "project_type TEXT", "duration_minutes INTEGER",
          "target_name TEXT", "start_time INTEGER", "end_time INTEGER", "is_active INTEGER",
          "idle_seconds INTEGER", "deducted_seconds INTEGER", "keyboard_events INTEGER",
          "mouse_events INTEGER", "status TEXT"}},
        {"pending_screenshots",
         {"id INTEGER", "session_uuid TEXT", "project_id TEXT", "timestamp INTEGER", "image_data TEXT"}},
        {"activity_logs",
         {"id INTEGER", "session_uuid TEXT", "project_id TEXT", "timestamp INTEGER", "app_name TEXT",
          "window_title TEXT", "url TEXT"}},
    };
    return tables;
}

/// One row in each table, written as the current schema expects.
void seedEveryTable(Connection& c) {
    // Only the users insert lists every value by position, so it depends on the column order. The
    // other inserts name their columns and leave ids, limits and flags to the schema's defaults.
    c.db().exec(
        "INSERT INTO users VALUES ('u1', 'Ann', 'ann@example.com', '', '', '');"
        "INSERT INTO projects (id, name) VALUES ('p1', 'Alpha');"
        "INSERT INTO sessions (uuid, project_id, start_time) VALUES ('s1', 'p1', 1000);"
        "INSERT INTO pending_screenshots (session_uuid, project_id, timestamp, image_data) VALUES ('s1', "
        "'p1', 1000, "
        "'img');"
        "INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, window_title) VALUES "
        "('s1', 'p1', "
        "1000, 'app', 'title');");
}

// Snapshots the stored CREATE text of every table and index by name, so that comparing two
// snapshots catches any added, dropped or changed table or index. Views are not included.
std::map<std::string, std::string> schemaSql(Connection& c) {
    std::map<std::string, std::string> sql;
    SQLite::Statement q(c.db(), "SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'index')");
    while (q.executeStep()) {
        sql[q.getColumn(0).getString()] = q.getColumn(1).getString();
    }
    return sql;
}

using SchemaTest = StoreFixture;

TEST_F(SchemaTest, FreshFileGetsExactlyTheFiveTables) {
    // The file must not exist beforehand, so the check proves that initDb creates it.
    ASSERT_FALSE(std::filesystem::exists(m_path));
    Connection c = initDb();
    EXPECT_TRUE(std::filesystem::exists(m_path));

    // SQLite's internal tables, such as the one AUTOINCREMENT keeps, are filtered out. Sorting by
    // name makes the expected list alphabetical.
    SQLite::Statement q(
        c.db(),
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> names;
    while (q.executeStep()) {
        names.push_back(q.getColumn(0).getString());
    }
    // The five tables, and beside them the owners of work a sign-out left undelivered, the day
    // view's copies of today's last screenshot and sample, when the project list was fetched, and
    // the warnings before a limit already shown.
    EXPECT_EQ(names, (Columns{"activity_logs", "kept_today", "limit_warnings", "pending_screenshots",
                              "project_list_fetch", "projects", "session_owners", "sessions", "users"}));
    EXPECT_EQ(columns(c, "session_owners"), (Columns{"session_uuid TEXT", "user_uuid TEXT"}));
    for (const auto& [table, expected] : currentTables()) {
        EXPECT_EQ(columns(c, table), expected) << table;
        EXPECT_EQ(count(c, table), 0) << table;
    }
    // Compared as exact text, so even a change in spacing or default values in the projects
    // definition fails here.
    EXPECT_EQ(tableSql(c, "projects"),
              "CREATE TABLE projects (id TEXT NOT NULL, name TEXT NOT NULL, weekly_limit_hours REAL, "
              "daily_limit_hours "
              "REAL, screenshots_enabled INTEGER DEFAULT 1, total_hours_this_week REAL, PRIMARY KEY (id))");
    // A pk value of 1 means uuid is the first column of the users primary key.
    EXPECT_EQ(c.db().execAndGet("SELECT pk FROM pragma_table_info('users') WHERE name = 'uuid'").getInt(), 1);
    EXPECT_EQ(c.db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(c.db().execAndGet("PRAGMA busy_timeout").getInt(), 5000);
}

TEST_F(SchemaTest, CurrentSchemaIsLeftUntouchedWithItsRows) {
    {
        // The inner scopes close each connection before the next one opens, so the schema is read
        // from the file and not from a live handle.
        Connection c = initDb();
        seedEveryTable(c);
    }
    std::map<std::string, std::string> before;
    {
        // Opened raw so that no init step can alter the schema before the snapshot is taken.
        Connection c = openRaw();
        before = schemaSql(c);
    }
    // Makes sure the snapshot covers an index as well as tables, so the equality below also proves
    // the index is left unchanged.
    ASSERT_TRUE(before.count("idx_sessions_project_start"));

    Connection c = initDb();
    EXPECT_EQ(schemaSql(c), before);
    for (const auto& entry : currentTables()) {
        EXPECT_EQ(count(c, entry.first), 1) << entry.first;
    }
}

// One pre-existing table variant. rebuilt says whether opening must replace it with the current
// definition (true) or keep its CREATE text exactly (false). label names the case in failure
// traces.
struct LegacyTable {
    const char* label;
    const char* table;
    const char* create;
    const char* insert;
    bool rebuilt;
};

// The first three differ only in column order, type letter case or a missing PRIMARY KEY clause,
// and are kept. The last three lack status, add a note column, or declare timestamp as TEXT, and
// are rebuilt. Each insert adds a row with id 7 (or 'p7') so the test can check that it survives.
const LegacyTable kLegacyTables[] = {
    {"columns in another order", "sessions",
     "CREATE TABLE sessions (status TEXT DEFAULT 'pending', mouse_events INTEGER DEFAULT 0, id INTEGER "
     "PRIMARY KEY "
     "AUTOINCREMENT, uuid TEXT NOT NULL, project_id TEXT NOT NULL, project_type TEXT DEFAULT 'Project', "
     "duration_minutes INTEGER DEFAULT 0, target_name TEXT, start_time INTEGER NOT NULL, end_time INTEGER, "
     "is_active "
     "INTEGER DEFAULT 0, idle_seconds INTEGER DEFAULT 0, deducted_seconds INTEGER DEFAULT 0, keyboard_events "
     "INTEGER "
     "DEFAULT 0)",
     "INSERT INTO sessions (id, uuid, project_id, start_time) VALUES (7, 's7', 'p1', 1000)", false},
    {"types in another letter case", "pending_screenshots",
     "CREATE TABLE pending_screenshots (id integer primary key autoincrement, session_uuid text not null, "
     "project_id "
     "Text not null, timestamp Integer not null, image_data TEXT NOT NULL)",
     "INSERT INTO pending_screenshots VALUES (7, 's7', 'p1', 1000, 'img')", false},
    {"projects without the key constraint", "projects",
     "CREATE TABLE projects (id TEXT NOT NULL, name TEXT NOT NULL, weekly_limit_hours REAL, "
     "daily_limit_hours REAL, "
     "screenshots_enabled INTEGER DEFAULT 1, total_hours_this_week REAL)",
     "INSERT INTO projects (id, name) VALUES ('p7', 'Seven')", false},
    {"sessions lacking status", "sessions",
     "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, project_id TEXT NOT "
     "NULL, "
     "project_type TEXT DEFAULT 'Project', duration_minutes INTEGER DEFAULT 0, target_name TEXT, start_time "
     "INTEGER "
     "NOT NULL, end_time INTEGER, is_active INTEGER DEFAULT 0, idle_seconds INTEGER DEFAULT 0, "
     "deducted_seconds "
     "INTEGER DEFAULT 0, keyboard_events INTEGER DEFAULT 0, mouse_events INTEGER DEFAULT 0)",
     "INSERT INTO sessions (id, uuid, project_id, start_time) VALUES (7, 's7', 'p1', 1000)", true},
    {"sessions with one extra column", "sessions",
     "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, project_id TEXT NOT "
     "NULL, "
     "project_type TEXT DEFAULT 'Project', duration_minutes INTEGER DEFAULT 0, target_name TEXT, start_time "
     "INTEGER "
     "NOT NULL, end_time INTEGER, is_active INTEGER DEFAULT 0, idle_seconds INTEGER DEFAULT 0, "
     "deducted_seconds "
     "INTEGER DEFAULT 0, keyboard_events INTEGER DEFAULT 0, mouse_events INTEGER DEFAULT 0, status TEXT "
     "DEFAULT "
     "'pending', note TEXT)",
     "INSERT INTO sessions (id, uuid, project_id, start_time, note) VALUES (7, 's7', 'p1', 1000, 'x')", true},
    {"a column declared with another type", "activity_logs",
     "CREATE TABLE activity_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, session_uuid TEXT NOT NULL, "
     "project_id TEXT "
     "NOT NULL, timestamp TEXT NOT NULL, app_name TEXT NOT NULL, window_title TEXT NOT NULL, url TEXT)",
     "INSERT INTO activity_logs (id, session_uuid, project_id, timestamp, app_name, window_title) VALUES (7, "
     "'s7', "
     "'p1', '1000', 'app', 'title')",
     true},
};

TEST_F(SchemaTest, KeepsTablesThatDifferOnlyInOrderCaseOrConstraintsAndRebuildsTheRest) {
    for (const LegacyTable& legacy : kLegacyTables) {
        SCOPED_TRACE(legacy.label);
        // A fresh directory per case, with m_path pointed at it, so that no case sees the file a
        // previous case left.
        test::TempDir dir;
        m_path = dir / "auth_v2.db";
        std::map<std::string, std::string> before;
        {
            Connection c = initDb();
            seedEveryTable(c);
            // Dropping the table also drops its seeded row. In these cases the table therefore
            // holds only the legacy row.
            c.db().exec(std::string("DROP TABLE ") + legacy.table);
            c.db().exec(legacy.create);
            c.db().exec(legacy.insert);
            before = schemaSql(c);
        }

        Connection c = initDb();
        std::map<std::string, std::string> after = schemaSql(c);
        for (const auto& entry : currentTables()) {
            const std::string& table = entry.first;
            if (table == legacy.table) {
                continue;
            }
            // Tables other than the replaced one must keep both their CREATE text and their seeded
            // row, whatever happened to the legacy table.
            EXPECT_EQ(after[table], before[table]) << table;
            EXPECT_EQ(count(c, table), 1) << table;
        }
        if (legacy.rebuilt) {
            EXPECT_EQ(columns(c, legacy.table), currentTables().at(legacy.table));
            EXPECT_NE(after[legacy.table], before[legacy.table]);
        } else {
            // Kept tables are matched against the legacy text itself, not just against the column
            // list, so any rewrite of them would fail.
            EXPECT_EQ(after[legacy.table], legacy.create);
        }
        // The seeded row and the legacy row, carried over when rebuilt.
        EXPECT_EQ(c.db()
                      .execAndGet(std::string("SELECT count(*) FROM ") + legacy.table + " WHERE " +
                                  (std::string(legacy.table) == "projects" ? "id = 'p7'" : "id = 7"))
                      .getInt(),
                  1);
        // Holds whichever table was dropped and recreated, so the index is present after init even
        // when its table was replaced.
        EXPECT_TRUE(after.count("idx_sessions_project_start"));
    }
}

TEST_F(SchemaTest, RebuildCarriesReadableRowsAndSkipsRowsThatCannotFit) {
    {
        Connection c = openRaw();
        // No status column and no NOT NULL constraints, so rows with NULLs can exist. Row 11 has a
        // NULL uuid, and the screenshots table stores its timestamp as the text '1700'.
        c.db().exec(
            "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, project_id TEXT, "
            "project_type "
            "TEXT, duration_minutes INTEGER, target_name TEXT, start_time INTEGER, end_time INTEGER, "
            "is_active "
            "INTEGER, idle_seconds INTEGER, deducted_seconds INTEGER, keyboard_events INTEGER, mouse_events "
            "INTEGER);"
            "INSERT INTO sessions VALUES (5, 'a', 'p1', 'Project', 0, NULL, 1000, 2000, 0, 3, 1, 10, 20);"
            "INSERT INTO sessions VALUES (9, 'b', 'p1', NULL, NULL, 'T', 3000, NULL, NULL, NULL, NULL, NULL, "
            "NULL);"
            "INSERT INTO sessions VALUES (11, NULL, 'p1', 'Project', 0, NULL, 4000, NULL, 0, 0, 0, 0, 0);"
            "CREATE TABLE pending_screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, session_uuid TEXT NOT "
            "NULL, "
            "project_id TEXT NOT NULL, timestamp TEXT NOT NULL, image_data TEXT NOT NULL);"
            "INSERT INTO pending_screenshots VALUES (3, 'a', 'p1', '1700', 'img');");
    }
    Connection c = initDb();

    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending) << pending.message();
    // Two of the three rows come back. Row 11, with its NULL uuid, is not carried into the rebuilt
    // table.
    ASSERT_EQ(pending->size(), 2u);
    const Session& a = (*pending)[0];
    EXPECT_EQ(a.id, 5);
    EXPECT_EQ(a.uuid, "a");
    EXPECT_EQ(a.endTime, 2000);
    EXPECT_EQ(a.idleSeconds, 3);
    EXPECT_EQ(a.keyboardEvents, 10);
    // status was absent from the legacy table, so the carried row takes the default 'pending'.
    EXPECT_EQ(a.status, "pending");
    const Session& b = (*pending)[1];
    EXPECT_EQ(b.id, 9);
    // Row 9's NULLs come back as the defaults: project type 'Project', not active, zero mouse
    // events. Its NULL end time stays empty.
    EXPECT_EQ(b.projectType, "Project");
    EXPECT_EQ(b.targetName, "T");
    EXPECT_FALSE(b.isActive);
    EXPECT_EQ(b.endTime, std::nullopt);
    EXPECT_EQ(b.mouseEvents, 0);

    auto shots = get_pending_screenshots(c);
    ASSERT_TRUE(shots) << shots.message();
    // The text timestamp '1700' reads back as the integer 1700 after the rebuild.
    EXPECT_EQ(*shots, (std::vector<PendingScreenshot>{{3, "a", "p1", 1700, "img"}}));
}

TEST_F(SchemaTest, FailingRebuildLeavesTheOldTableAndItsRows) {
    const char* legacy =
        "CREATE TABLE sessions (id INTEGER PRIMARY KEY, uuid TEXT, start_time INTEGER, note TEXT)";
    {
        Connection c = openRaw();
        c.db().exec(legacy);
        c.db().exec("INSERT INTO sessions VALUES (1, 'a', 1000, 'x')");
        // The view stops the renamed table from taking its place.
        c.db().exec("CREATE VIEW notes AS SELECT note FROM sessions");
    }
    // Called directly rather than through initDb, so the failure result can be inspected instead
    // of treated as a setup error.
    auto failed = init_db(m_path, m_context);
    ASSERT_FALSE(failed);
    // The error is passed through from SQLite and names the view that blocked the rebuild.
    EXPECT_NE(failed.message().find("notes"), std::string::npos) << failed.message();

    Connection c = openRaw();
    EXPECT_EQ(tableSql(c, "sessions"), legacy);
    EXPECT_EQ(count(c, "sessions"), 1);
    // No leftover rebuild table remains, which shows that a failed rebuild leaves nothing half
    // done. An absent table reads here as empty text.
    EXPECT_EQ(tableSql(c, "sessions__rebuild"), "");
}

TEST_F(SchemaTest, UnusableFileGivesTheDatabaseError) {
    {
        std::ofstream out(m_path, std::ios::binary);
        // 4096 bytes that do not form a valid SQLite header, so opening fails on the file's
        // contents rather than its path.
        out << std::string(4096, 'x');
    }
    auto notADatabase = init_db(m_path, m_context);
    ASSERT_FALSE(notADatabase);
    EXPECT_EQ(notADatabase.message(), "file is not a database");

    // A directory cannot be opened as a database file, so this gives the open error rather than
    // the format error.
    auto directory = init_db(m_dir.path(), m_context);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.message(), "unable to open database file");
}

}  // namespace
}  // namespace kelvora::store
