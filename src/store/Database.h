#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/Result.h"
#include "ports/Clock.h"
#include "ports/CredentialStore.h"

namespace kelvora::store {

/// What every store operation needs besides the connection: the clock for "now" and local midnight,
/// and the credential store that holds the tokens. Both must outlive every Connection made with it.
struct StoreContext {
    const ports::Clock& clock;
    ports::CredentialStore& credentials;
};

/// One open connection to the database file, configured as every store operation expects:
/// read-write, created when missing, URI names, no per-connection mutex, extended result codes, a
/// 5000 ms busy time-out; on a file written ahead (use_write_ahead_log), commits that are not
/// flushed to the disk one by one (a commit survives the end of the process, the disk's flush comes
/// with the next checkpoint). A file that can be read but whose folder cannot be written is opened for
/// reading only. Move-only; not thread-safe (each thread opens its own).
///
/// Statements run through prepared() are compiled once per connection and kept, so a connection
/// that lives long (the timer's) runs its queries without compiling them again.
class Connection {
public:
    /// Opens `path`. The error message is SQLite's text.
    static common::Result<Connection> open(const std::filesystem::path& path, const StoreContext& context);

    Connection(Connection&& other) noexcept = default;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    SQLite::Database& db() { return *m_db; }
    const ports::Clock& clock() const { return *m_clock; }
    ports::CredentialStore& credentials() { return *m_credentials; }

    /// One use of a kept statement: reset, with its bindings cleared, when the use ends, so that no
    /// read stays open between uses.
    class Prepared {
    public:
        Prepared(Prepared&&) = delete;
        Prepared& operator=(Prepared&&) = delete;
        ~Prepared();
        SQLite::Statement& operator*() { return *m_statement; }
        SQLite::Statement* operator->() { return m_statement; }

    private:
        friend class Connection;
        Prepared(SQLite::Statement& statement, bool* inUse) : m_statement(&statement), m_inUse(inUse) {}
        explicit Prepared(std::unique_ptr<SQLite::Statement> own)
            : m_statement(own.get()), m_own(std::move(own)) {}
        SQLite::Statement* m_statement;
        bool* m_inUse = nullptr;
        std::unique_ptr<SQLite::Statement> m_own;
    };

    /// The statement for `sql`, compiled on its first use on this connection. A statement already
    /// in use (a nested call) is compiled afresh for this use. Throws SQLite's exception.
    Prepared prepared(std::string_view sql);

private:
    Connection(std::unique_ptr<SQLite::Database> db, const StoreContext& context);

    struct Kept {
        std::unique_ptr<SQLite::Statement> statement;
        bool inUse = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::unique_ptr<SQLite::Database> m_db;
    const ports::Clock* m_clock;
    ports::CredentialStore* m_credentials;
    // After m_db: the statements are finalized before the database closes.
    std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> m_statements;
};

/// Brings the file at `path` to the current schema (see Schema.h) and returns the open connection.
common::Result<Connection> init_db(const std::filesystem::path& path, const StoreContext& context);

/// Switches the file to write-ahead logging (kept in the file) for the application's run: a commit
/// appends to the log instead of rewriting the file behind a journal and waiting for the disk
/// several times, and the timer commits every second. A file that cannot be switched (a folder
/// that cannot be written) stays as it is; that is logged.
void use_write_ahead_log(Connection& connection);

}  // namespace kelvora::store
