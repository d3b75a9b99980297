#include "store/Database.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "store/RowReader.h"
#include "store/Schema.h"

namespace kelvora::store {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

struct ExistingColumn {
    std::string name;
    std::string declaredType;
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

/// The table's columns as SQLite reports them; empty when the table does not exist.
std::vector<ExistingColumn> existingColumns(SQLite::Database& db, const TableDef& table) {
    SQLite::Statement query(db, "PRAGMA table_info(" + std::string(table.name) + ")");
    if (query.getBindParameterCount() != 0) {
        throw detail::ReadError("PRAGMA table_info(" + std::string(table.name) + ") has parameters");
    }
    detail::RowReader row(query);
    std::vector<ExistingColumn> columns;
    while (query.executeStep()) {
        columns.push_back({row.text(1), row.text(2)});
    }
    return columns;
}

/// Only column names and declared types count: order, NOT NULL, defaults and keys may differ, so
/// files from earlier versions that differ only there are kept as they are.
bool isCurrent(const TableDef& table, const std::vector<ExistingColumn>& existing) {
    if (existing.empty() || existing.size() != table.columns.size()) {
        return false;
    }
    return std::all_of(table.columns.begin(), table.columns.end(), [&](const ColumnDef& def) {
        return std::any_of(existing.begin(), existing.end(), [&](const ExistingColumn& col) {
            return col.name == def.name && equalsIgnoringAsciiCase(col.declaredType, def.declaredType);
        });
    });
}

std::string createStatement(const TableDef& table, std::string_view name) {
    std::string sql = "CREATE TABLE ";
    sql += name;
    sql += " (";
    bool first = true;
    for (const ColumnDef& column : table.columns) {
        if (!first) {
            sql += ", ";
        }
        first = false;
        sql += column.name;
        sql += ' ';
        sql += column.definition;
    }
    if (!table.constraint.empty()) {
        sql += ", ";
        sql += table.constraint;
    }
    sql += ')';
    return sql;
}

/// The value an old row gives a column of the new definition. A NULL where the column has a
/// default takes the default, since readers treat those columns as required; a row id that is not
/// an integer is left to SQLite to assign, since it would otherwise fail the whole copy.
std::string carriedValue(const ColumnDef& column) {
    std::string name(column.name);
    if (isRowIdAlias(column)) {
        return "CASE WHEN typeof(" + name + ") = 'integer' THEN " + name + " END";
    }
    if (auto value = columnDefault(column)) {
        return "COALESCE(" + name + ", " + std::string(*value) + ")";
    }
    return name;
}

/// Replaces an outdated table by one of the current definition, carrying over the values of the
/// columns both share. Runs in one transaction, so a failure leaves the old table as it was. Rows
/// that break a constraint of the new definition (a NULL in a NOT NULL column without default, a
/// duplicate key) are skipped rather than failing the upgrade.
void rebuild(SQLite::Database& db, const TableDef& table, const std::vector<ExistingColumn>& existing) {
    const std::string name(table.name);
    const std::string staging = name + "__rebuild";

    std::string targetColumns;
    std::string sourceValues;
    for (const ColumnDef& column : table.columns) {
        // SQLite resolves column names without regard to case, so "Status" still feeds "status".
        bool shared = std::any_of(existing.begin(), existing.end(), [&](const ExistingColumn& col) {
            return equalsIgnoringAsciiCase(col.name, column.name);
        });
        if (!shared) {
            continue;
        }
        if (!targetColumns.empty()) {
            targetColumns += ", ";
            sourceValues += ", ";
        }
        targetColumns += column.name;
        sourceValues += carriedValue(column);
    }

    SQLite::Transaction transaction(db);
    db.exec("DROP TABLE IF EXISTS " + staging);
    db.exec(createStatement(table, staging));
    const std::int64_t oldRows = db.execAndGet("SELECT count(*) FROM " + name).getInt64();
    int carried = 0;
    if (!targetColumns.empty()) {
        carried = db.exec("INSERT OR IGNORE INTO " + staging + " (" + targetColumns + ") SELECT " +
                          sourceValues + " FROM " + name);
    }
    db.exec("DROP TABLE IF EXISTS " + name);
    db.exec("ALTER TABLE " + staging + " RENAME TO " + name);
    transaction.commit();

    log::info("DB: Rebuilt table " + name + " to the current schema, " + std::to_string(carried) + " of " +
              std::to_string(oldRows) + " rows carried over");
}

}  // namespace

Connection::Connection(std::unique_ptr<SQLite::Database> db, const StoreContext& context)
    : m_db(std::move(db)), m_clock(&context.clock), m_credentials(&context.credentials) {}

common::Result<Connection> Connection::open(const std::filesystem::path& path, const StoreContext& context) {
    return detail::guarded<Connection>([&]() -> common::Result<Connection> {
        auto db = std::make_unique<SQLite::Database>(path.string(), kOpenFlags, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db->getHandle(), 1);
        return Connection(std::move(db), context);
    });
}

common::Result<Connection> init_db(const std::filesystem::path& path, const StoreContext& context) {
    auto opened = Connection::open(path, context);
    if (!opened) {
        return opened;
    }
    Connection connection = std::move(opened).value();
    return detail::guarded<Connection>([&]() -> common::Result<Connection> {
        SQLite::Database& db = connection.db();
        db.exec("PRAGMA foreign_keys = OFF");
        for (const TableDef& table : schemaTables()) {
            std::vector<ExistingColumn> existing = existingColumns(db, table);
            if (isCurrent(table, existing)) {
                continue;
            }
            if (existing.empty()) {
                db.exec(createStatement(table, table.name));
            } else {
                rebuild(db, table, existing);
            }
        }
        for (std::string_view table : supportTables()) {
            db.exec(std::string(table));
        }
        for (std::string_view index : schemaIndexes()) {
            db.exec(std::string(index));
        }
        db.exec("PRAGMA foreign_keys = ON");
        return std::move(connection);
    });
}

}  // namespace kelvora::store
