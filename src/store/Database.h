#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>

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
/// read-write, created when missing, URI names, no per-connection mutex, extended result codes and a
/// 5000 ms busy time-out. Move-only; not thread-safe (each thread opens its own).
class Connection {
public:
    /// Opens `path`. The error message is SQLite's text.
    static common::Result<Connection> open(const std::filesystem::path& path, const StoreContext& context);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SQLite::Database& db() { return *m_db; }
    const ports::Clock& clock() const { return *m_clock; }
    ports::CredentialStore& credentials() { return *m_credentials; }

private:
    Connection(std::unique_ptr<SQLite::Database> db, const StoreContext& context);

    std::unique_ptr<SQLite::Database> m_db;
    const ports::Clock* m_clock;
    ports::CredentialStore* m_credentials;
};

/// Brings the file at `path` to the current schema (see Schema.h) and returns the open connection.
common::Result<Connection> init_db(const std::filesystem::path& path, const StoreContext& context);

}  // namespace kelvora::store
