#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "store/Database.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

namespace kelvora::store {

/// A database file in a fresh folder, with a fake clock and an in-memory credential store.
class StoreFixture : public ::testing::Test {
protected:
    /// Runs init_db on the file and returns the connection it leaves open; throws (failing the test)
    /// when it fails.
    Connection initDb() {
        auto c = init_db(m_path, m_context);
        if (!c) {
            throw std::runtime_error("init_db failed: " + c.message());
        }
        return std::move(c).value();
    }

    /// A plain connection without the schema step, for preparing files as older versions left them.
    Connection openRaw() {
        auto c = Connection::open(m_path, m_context);
        if (!c) {
            throw std::runtime_error("open failed: " + c.message());
        }
        return std::move(c).value();
    }

    static std::int64_t count(Connection& c, const std::string& table) {
        return c.db().execAndGet("SELECT count(*) FROM " + table).getInt64();
    }

    /// The CREATE statement SQLite keeps for a table, empty when there is no such table.
    static std::string tableSql(Connection& c, const std::string& table) {
        SQLite::Statement q(c.db(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        q.bind(1, table);
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    }

    /// "name TYPE" of every column in table order.
    static std::vector<std::string> columns(Connection& c, const std::string& table) {
        SQLite::Statement q(c.db(), "PRAGMA table_info(" + table + ")");
        std::vector<std::string> out;
        while (q.executeStep()) {
            out.push_back(q.getColumn(1).getString() + " " + q.getColumn(2).getString());
        }
        return out;
    }

    /// Every byte of the database as written so far: the file and its write-ahead log.
    std::string fileBytes() const {
        std::string bytes;
        for (const std::string suffix : {"", "-wal"}) {
            std::ifstream in(m_path.string() + suffix, std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes;
    }

    test::TempDir m_dir;
    std::filesystem::path m_path = m_dir / "auth_v2.db";
    platform::FakeClock m_clock;
    platform::MemoryCredentialStore m_credentials;
    StoreContext m_context{m_clock, m_credentials};
};

using test::ScopedTimeZone;

/// Epoch milliseconds of a local wall-clock time in the current TZ.
inline std::int64_t localMs(int year, int month, int day, int hour, int minute, int second = 0, int ms = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&tm)) * 1000 + ms;
}

}  // namespace kelvora::store
