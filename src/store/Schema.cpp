#include "store/Schema.h"

#include <array>

namespace kelvora::store {
namespace {

constexpr std::array<ColumnDef, 6> kUsers{{
    {"uuid", "TEXT PRIMARY KEY", "TEXT"},
    {"name", "TEXT NOT NULL", "TEXT"},
    {"email", "TEXT NOT NULL", "TEXT"},
    {"token", "TEXT NOT NULL", "TEXT"},
    {"refresh_token", "TEXT", "TEXT"},
    {"current_project_id", "TEXT", "TEXT"},
}};

constexpr std::array<ColumnDef, 6> kProjects{{
    {"id", "TEXT NOT NULL", "TEXT"},
    {"name", "TEXT NOT NULL", "TEXT"},
    {"weekly_limit_hours", "REAL", "REAL"},
    {"daily_limit_hours", "REAL", "REAL"},
    {"screenshots_enabled", "INTEGER DEFAULT 1", "INTEGER"},
    {"total_hours_this_week", "REAL", "REAL"},
}};

constexpr std::array<ColumnDef, 14> kSessions{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER"},
    {"uuid", "TEXT NOT NULL", "TEXT"},
    {"project_id", "TEXT NOT NULL", "TEXT"},
    {"project_type", "TEXT DEFAULT 'Project'", "TEXT"},
    {"duration_minutes", "INTEGER DEFAULT 0", "INTEGER"},
    {"target_name", "TEXT", "TEXT"},
    {"start_time", "INTEGER NOT NULL", "INTEGER"},
    {"end_time", "INTEGER", "INTEGER"},
    {"is_active", "INTEGER DEFAULT 0", "INTEGER"},
    {"idle_seconds", "INTEGER DEFAULT 0", "INTEGER"},
    {"deducted_seconds", "INTEGER DEFAULT 0", "INTEGER"},
    {"keyboard_events", "INTEGER DEFAULT 0", "INTEGER"},
    {"mouse_events", "INTEGER DEFAULT 0", "INTEGER"},
    {"status", "TEXT DEFAULT 'pending'", "TEXT"},
}};

constexpr std::array<ColumnDef, 5> kPendingScreenshots{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER"},
    {"session_uuid", "TEXT NOT NULL", "TEXT"},
    {"project_id", "TEXT NOT NULL", "TEXT"},
    {"timestamp", "INTEGER NOT NULL", "INTEGER"},
    {"image_data", "TEXT NOT NULL", "TEXT"},
}};

constexpr std::array<ColumnDef, 7> kActivityLogs{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER"},
    {"session_uuid", "TEXT NOT NULL", "TEXT"},
    {"project_id", "TEXT NOT NULL", "TEXT"},
    {"timestamp", "INTEGER NOT NULL", "INTEGER"},
    {"app_name", "TEXT NOT NULL", "TEXT"},
    {"window_title", "TEXT NOT NULL", "TEXT"},
    {"url", "TEXT", "TEXT"},
}};

constexpr std::array<TableDef, 5> kTables{{
    {"users", kUsers, ""},
    {"projects", kProjects, "PRIMARY KEY (id)"},
    {"sessions", kSessions, ""},
    {"pending_screenshots", kPendingScreenshots, ""},
    {"activity_logs", kActivityLogs, ""},
}};

// Today's total of one project reads a handful of rows out of the whole history through the first.
// The timer tick looks for the running session every second: the partial index holds only active
// rows (normally one), in row-id order like a table scan, so that search no longer reads the history.
// The week's hours of one project count the rows that ended since a given instant through the third.
constexpr std::array<std::string_view, 3> kIndexes{{
    "CREATE INDEX IF NOT EXISTS idx_sessions_project_start ON sessions (project_id, start_time)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_active ON sessions (is_active) WHERE is_active = 1",
    "CREATE INDEX IF NOT EXISTS idx_sessions_project_end ON sessions (project_id, end_time)",
}};

// project_list_fetch: when the stored project list (with each project's hours of this week) was
// received; one row at most. kept_today: the day view's local copies of the last screenshot
// (thumbnail) and window sample (TodayKeep.h), one row per kind. limit_warnings: the warnings before
// a project's hour limit already shown (LimitWarnings.h).
constexpr std::array<std::string_view, 4> kSupportTables{{
    "CREATE TABLE IF NOT EXISTS session_owners (session_uuid TEXT PRIMARY KEY, user_uuid TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS project_list_fetch (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "fetched_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS kept_today (kind TEXT PRIMARY KEY, session_uuid TEXT NOT NULL, "
    "project_id TEXT NOT NULL, taken_at INTEGER NOT NULL, ref_id INTEGER, app_name TEXT, window_title TEXT, "
    "url TEXT, image TEXT)",
    "CREATE TABLE IF NOT EXISTS limit_warnings (project_id TEXT NOT NULL, kind TEXT NOT NULL, "
    "period_start INTEGER NOT NULL, percent INTEGER NOT NULL, PRIMARY KEY (project_id, kind, period_start, "
    "percent))",
}};

}  // namespace

std::span<const std::string_view> supportTables() {
    return kSupportTables;
}

std::span<const TableDef> schemaTables() {
    return kTables;
}

std::span<const std::string_view> schemaIndexes() {
    return kIndexes;
}

std::optional<std::string_view> columnDefault(const ColumnDef& column) {
    constexpr std::string_view kKeyword = " DEFAULT ";
    auto pos = column.definition.find(kKeyword);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    return column.definition.substr(pos + kKeyword.size());
}

bool isRowIdAlias(const ColumnDef& column) {
    return column.definition.starts_with("INTEGER PRIMARY KEY");
}

}  // namespace kelvora::store
