#include "store/RowReader.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace kelvora::store::detail {
namespace {

std::string_view storageClassName(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

void RowReader::fail(int index, std::string_view expected) const {
    SQLite::Column column = m_statement.getColumn(index);
    std::string message = "Invalid column type ";
    message += storageClassName(column.getType());
    message += " at index ";
    message += std::to_string(index);
    message += " (";
    message += column.getName();
    message += "), expected ";
    message += expected;
    throw ReadError(message);
}

std::int64_t RowReader::saturatingInteger(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (column.isInteger()) {
        return column.getInt64();
    }
    if (!column.isFloat()) {
        fail(index, "Integer");
    }
    const double value = column.getDouble();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(kMax)) {
        return kMax;
    }
    if (value <= static_cast<double>(kMin)) {
        return kMin;
    }
    return static_cast<std::int64_t>(value);
}

std::string RowReader::text(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (!column.isText()) {
        fail(index, "Text");
    }
    return column.getString();
}

std::optional<std::string> RowReader::optionalText(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (column.isNull()) {
        return std::nullopt;
    }
    if (!column.isText()) {
        fail(index, "Text or Null");
    }
    return column.getString();
}

std::optional<std::string> RowReader::lenientText(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (!column.isText()) {
        return std::nullopt;
    }
    std::string value = column.getString();
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t RowReader::integer(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (!column.isInteger()) {
        fail(index, "Integer");
    }
    return column.getInt64();
}

std::optional<std::int64_t> RowReader::optionalInteger(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (column.isNull()) {
        return std::nullopt;
    }
    if (!column.isInteger()) {
        fail(index, "Integer or Null");
    }
    return column.getInt64();
}

bool RowReader::flag(int index) const {
    return integer(index) != 0;
}

std::optional<double> RowReader::optionalReal(int index) const {
    SQLite::Column column = m_statement.getColumn(index);
    if (column.isNull()) {
        return std::nullopt;
    }
    if (column.isFloat()) {
        return column.getDouble();
    }
    if (column.isInteger()) {
        return static_cast<double>(column.getInt64());
    }
    fail(index, "Real or Null");
}

void rollbackOpenTransaction(SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle()) != 0) {
        return;
    }
    try {
        db.exec("ROLLBACK");
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
    }
}

void bindText(SQLite::Statement& statement, int index, std::string_view value) {
    statement.bind(index, std::string(value));
}

common::Result<void> execWithText(SQLite::Database& db, const char* sql, std::string_view value) {
    return guarded<void>([&]() -> common::Result<void> {
        SQLite::Statement statement(db, sql);
        bindText(statement, 1, value);
        statement.exec();
        return common::success();
    });
}

void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

void bindOptionalInteger(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

void bindOptionalReal(SQLite::Statement& statement, int index, const std::optional<double>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

SecureDeleteScope::SecureDeleteScope(SQLite::Database& db) : m_db(db) {
    m_previous = db.execAndGet("PRAGMA secure_delete").getInt();
    db.exec("PRAGMA secure_delete = ON");
}

SecureDeleteScope::~SecureDeleteScope() {
    try {
        m_db.exec("PRAGMA secure_delete = " + std::to_string(m_previous));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the connection is short-lived; nothing to restore into
    }
    // The write-ahead log still holds earlier images of the pages just cleared, and the file itself
    // their old content until a checkpoint: both are brought up to date and the log emptied now. A
    // reader still on an older snapshot lets this stop short; the next checkpoint finishes it.
    sqlite3_wal_checkpoint_v2(m_db.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace kelvora::store::detail
