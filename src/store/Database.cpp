#include "store/Database.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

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
/// Pages written ahead before a checkpoint copies them into the file and flushes both to the disk:
/// about fifty heartbeats of the timer (two pages each), so a power cut loses under a minute of
/// them. A process that ends, however it ends, loses nothing committed: the log is in the system's
/// file cache and is read back by the next connection.
constexpr int kCheckpointPages = 100;

/// What the log keeps of its size when it starts over after a checkpoint: room for a full round of
/// kCheckpointPages and more, so the timer's commits go on reusing pages the log already holds (and
/// still land on a disk that has filled up meanwhile), while a log grown by one large write gives
/// the rest back.
constexpr int kLogKeptBytes = 1024 * 1024;

/// The settings of a connection to a file with a write-ahead log: each commit is written to the log
/// without waiting for the disk (see kCheckpointPages), and the log keeps up to kLogKeptBytes of
/// room between checkpoints.
void writeAheadSettings(SQLite::Database& db) {
    db.exec("PRAGMA synchronous = NORMAL");
    db.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages));
    db.exec("PRAGMA journal_size_limit = " + std::to_string(kLogKeptBytes));
}

/// `path` as an SQLite URI file name.
std::string uriFor(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const char ch : path.string()) {
        if (ch == '%' || ch == '?' || ch == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(ch) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(ch) & 0xF];
        } else {
            uri += ch;
        }
    }
    return uri;
}

/// The first read of a fresh connection. A file written ahead needs its shared index beside it;
/// in a folder that cannot be written that index cannot be made, and a file without a log (closed
/// cleanly: everything is in the file itself) is then opened for reading only, as it is.
std::unique_ptr<SQLite::Database> firstRead(std::unique_ptr<SQLite::Database> db,
                                            const std::filesystem::path& path) {
    try {
        (void)db->execAndGet("PRAGMA schema_version");
    } catch (const SQLite::Exception& e) {
        std::error_code ec;
        const bool logLeft = std::filesystem::exists(path.string() + "-wal", ec);
        if ((e.getErrorCode() & 0xFF) != SQLITE_CANTOPEN || logLeft || !std::filesystem::exists(path, ec)) {
            throw;
        }
        db = std::make_unique<SQLite::Database>(uriFor(path) + "?immutable=1",
                                                SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                                kBusyTimeoutMs);
        sqlite3_extended_result_codes(db->getHandle(), 1);
        return db;
    }
    if (db->execAndGet("PRAGMA journal_mode").getString() == "wal") {
        writeAheadSettings(*db);
    }
    return db;
}

/// The file holds what the user did (window titles, addresses, screenshots): it is made readable by
/// its owner only, before SQLite first creates it, and an older file readable by others is narrowed.
/// SQLite gives the log and its index beside the file the file's mode. A failure is logged only: the
/// file then stays as the folder's rules made it.
void keepPrivate(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;  // a folder that cannot be written: nothing to create, and nothing to change
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 &&
        ::fchmod(fd, info.st_mode & 0700) != 0) {
        log::warn("DB: The data file stays readable by others: cannot change its mode");
    }
    ::close(fd);
}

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

Connection::~Connection() {
    // The kept statements go before the database they belong to.
    m_statements.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        m_statements.clear();
        m_db = std::move(other.m_db);
        m_clock = other.m_clock;
        m_credentials = other.m_credentials;
        m_statements = std::move(other.m_statements);
    }
    return *this;
}

Connection::Prepared::~Prepared() {
    if (m_inUse == nullptr) {
        return;
    }
    // A reset also ends a read still open; clearing the bindings cannot fail (SQLite's own promise).
    (void)m_statement->tryReset();
    try {
        m_statement->clearBindings();
    } catch (const SQLite::Exception&) {
    }
    *m_inUse = false;
}

Connection::Prepared Connection::prepared(std::string_view sql) {
    auto kept = m_statements.find(sql);
    if (kept == m_statements.end()) {
        auto statement = std::make_unique<SQLite::Statement>(*m_db, std::string(sql));
        kept = m_statements.emplace(std::string(sql), Kept{std::move(statement), false}).first;
    } else if (kept->second.inUse) {
        return Prepared(std::make_unique<SQLite::Statement>(*m_db, std::string(sql)));
    }
    kept->second.inUse = true;
    return Prepared(*kept->second.statement, &kept->second.inUse);
}

common::Result<Connection> Connection::open(const std::filesystem::path& path, const StoreContext& context) {
    return detail::guarded<Connection>([&]() -> common::Result<Connection> {
        auto db = std::make_unique<SQLite::Database>(path.string(), kOpenFlags, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db->getHandle(), 1);
        return Connection(firstRead(std::move(db), path), context);
    });
}

common::Result<Connection> init_db(const std::filesystem::path& path, const StoreContext& context) {
    keepPrivate(path);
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

void use_write_ahead_log(Connection& connection) {
    SQLite::Database& db = connection.db();
    try {
        if (db.execAndGet("PRAGMA journal_mode = WAL").getString() == "wal") {
            writeAheadSettings(db);
            return;
        }
        log::warn("DB: The file stays without a write-ahead log");
    } catch (const SQLite::Exception& e) {
        log::warn(std::string("DB: The file stays without a write-ahead log: ") + e.what());
    }
}

}  // namespace kelvora::store
