#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/Result.h"

/// Internal helpers shared by the store's operations: reading typed columns strictly, binding
/// optional values, and turning exceptions into errors at the store boundary.
namespace kelvora::store::detail {

/// A stored value that does not have the type its field requires.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Runs `body`, which returns a Result<T>; any exception it throws (SQLite's or a ReadError)
/// becomes an Error with the exception's text, so nothing throws out of the store.
template <typename T, typename F>
common::Result<T> guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return common::Error{e.what()};
    } catch (...) {
        return common::Error{"unknown database error"};
    }
}

/// Typed access to the current row of a stepped statement. Each accessor throws a ReadError when
/// the value's storage class does not fit: NULL in a required column, text where a number belongs.
class RowReader {
public:
    explicit RowReader(SQLite::Statement& statement) : m_statement(statement) {}

    std::string text(int index) const;
    std::optional<std::string> optionalText(int index) const;
    /// NULL, a value that is not text, and the empty text all read as absent.
    std::optional<std::string> lenientText(int index) const;
    std::int64_t integer(int index) const;
    std::optional<std::int64_t> optionalInteger(int index) const;
    /// An integer, or a real clamped to the 64-bit range (NaN reads as 0): for the counters an
    /// overflowing sum of an older version turned into a real.
    std::int64_t saturatingInteger(int index) const;
    /// True for any non-zero integer.
    bool flag(int index) const;
    /// An integer reads as its double value.
    std::optional<double> optionalReal(int index) const;

private:
    [[noreturn]] void fail(int index, std::string_view expected) const;

    SQLite::Statement& m_statement;
};

/// Ends the transaction the connection is still inside, if any, ignoring the ROLLBACK's own failure:
/// the failure that led here is the one reported.
void rollbackOpenTransaction(SQLite::Database& db);

/// Runs `body` between `begin` ("BEGIN DEFERRED" or "BEGIN IMMEDIATE") and "COMMIT". Whatever it
/// throws, or a failing BEGIN or COMMIT, becomes the Error, and the transaction is rolled back, so
/// either all of `body`'s writes are kept or none.
template <typename F>
common::Result<void> inTransaction(SQLite::Database& db, const char* begin, F&& body) {
    auto result = guarded<void>([&]() -> common::Result<void> {
        db.exec(begin);
        std::forward<F>(body)();
        db.exec("COMMIT");
        return common::success();
    });
    if (!result) {
        rollbackOpenTransaction(db);
    }
    return result;
}

void bindText(SQLite::Statement& statement, int index, std::string_view value);
/// Runs `sql`, whose one parameter ?1 takes `value`; the error text on failure.
common::Result<void> execWithText(SQLite::Database& db, const char* sql, std::string_view value);
void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& value);
void bindOptionalInteger(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value);
void bindOptionalReal(SQLite::Statement& statement, int index, const std::optional<double>& value);

/// Overwrites deleted and replaced content with zeros while alive, so that secrets found in rows
/// of older files do not linger in the file's free space; restores the previous setting after.
class SecureDeleteScope {
public:
    explicit SecureDeleteScope(SQLite::Database& db);
    ~SecureDeleteScope();
    SecureDeleteScope(const SecureDeleteScope&) = delete;
    SecureDeleteScope& operator=(const SecureDeleteScope&) = delete;

private:
    SQLite::Database& m_db;
    int m_previous = 0;
};

}  // namespace kelvora::store::detail
