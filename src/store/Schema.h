#pragma once

#include <optional>
#include <span>
#include <string_view>

/// The current database schema as data: the tables `init_db` creates and checks, in the order it
/// visits them. Table and column names used in SQL text come only from here, never from outside.
namespace kelvora::store {

struct ColumnDef {
    std::string_view name;
    /// Written after the name in CREATE TABLE.
    std::string_view definition;
    /// What "PRAGMA table_info(" reports as the declared type of this column.
    std::string_view declaredType;
};

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;
    /// Appended after the columns in CREATE TABLE; empty when the table has none.
    std::string_view constraint;
};

/// users, projects, sessions, pending_screenshots, activity_logs, in that order.
std::span<const TableDef> schemaTables();

/// Indexes that only speed up queries. The table check compares columns only, so these never make
/// a table look outdated; `init_db` creates them once every table is current.
std::span<const std::string_view> schemaIndexes();

/// Tables kept beside the five above, each a "CREATE TABLE IF NOT EXISTS" statement that `init_db`
/// runs once those are current. They are never checked or rebuilt. `session_owners` records which
/// account recorded the sessions (and their screenshots and activity records) that a sign-out left
/// undelivered, so that they are sent only under that account.
std::span<const std::string_view> supportTables();

/// The column's default value as SQL literal text ("0", "'pending'"); absent when it has none.
std::optional<std::string_view> columnDefault(const ColumnDef& column);

/// True for an INTEGER PRIMARY KEY column, which is SQLite's row id and accepts only integers.
bool isRowIdAlias(const ColumnDef& column);

}  // namespace kelvora::store
