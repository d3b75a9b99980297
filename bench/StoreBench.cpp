#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "common/LocalTime.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "store/Accounts.h"
#include "store/Database.h"
#include "store/Sessions.h"

// Today's total for one project on a file holding a long history: 100,000 sessions spread over
// 200 projects and 365 days. Compared with the same file without the (project_id, start_time) index,
// where every call scans the whole table.
//
// The store's part of one timer pass on that file, side by side: the earlier way (a fresh
// connection per pass, every statement compiled again, a rollback journal flushed to the disk at
// each commit, the week's hours found by walking the project's whole history) and today's (one kept
// connection with kept statements, a write-ahead log, the week's hours along their index). Both read
// the running session, today's total, the fetch time and the week's hours, and commit a heartbeat.
namespace {

using kelvora::store::Connection;

constexpr int kSessions = 100'000;
constexpr int kProjects = 200;
constexpr int kDays = 365;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kMeasured = "project-7";
constexpr std::int64_t kNowMs = 1'718'445'600'000;  // mid-June 2024, 10:00 UTC

struct BenchFile {
    std::filesystem::path dir;
    kelvora::platform::FakeClock clock{kNowMs};
    kelvora::platform::MemoryCredentialStore credentials;
    kelvora::store::StoreContext context{clock, credentials};
    std::optional<Connection> connection;

    explicit BenchFile(bool withIndex) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        auto c = kelvora::store::init_db(dir / "auth_v2.db", context);
        if (!c) {
            throw std::runtime_error(c.message());
        }
        connection.emplace(std::move(c).value());
        fill();
        if (!withIndex) {
            connection->db().exec("DROP INDEX idx_sessions_project_start");
        }
    }
    ~BenchFile() {
        connection.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;

    void fill() {
        SQLite::Database& db = connection->db();
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> project(0, kProjects - 1);
        std::uniform_int_distribution<int> day(0, kDays - 1);
        std::uniform_int_distribution<std::int64_t> offset(0, kDayMs - 1);
        std::uniform_int_distribution<std::int64_t> length(60'000, 600'000);
        const std::int64_t todayStart = kelvora::common::localMidnightMs(kNowMs);
        db.exec("BEGIN");
        SQLite::Statement insert(
            db,
            "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, "
            "status) VALUES (?1, ?2, 'Project', ?3, ?4, 0, 'done')");
        for (int i = 0; i < kSessions; ++i) {
            // The measured project worked a few sessions this morning; the rest is random history.
            const bool measured = i % (kSessions / 4) == 0;
            const std::int64_t start = measured ? todayStart + (i / (kSessions / 4) + 1) * 3'600'000
                                                : todayStart - day(rng) * kDayMs + offset(rng) / 2;
            std::string projectId = kMeasured;
            if (!measured) {
                projectId = "project-";
                projectId += std::to_string(project(rng));
            }
            insert.reset();
            insert.bind(1, std::to_string(i));
            insert.bind(2, projectId);
            insert.bind(3, start);
            insert.bind(4, start + length(rng));
            insert.exec();
        }
        db.exec("COMMIT");
    }
};

void runTodayTotal(benchmark::State& state, bool withIndex) {
    BenchFile file(withIndex);
    Connection& c = *file.connection;
    std::int64_t total = 0;
    for (auto _ : state) {
        auto seconds = kelvora::store::get_today_total_time(c, kMeasured);
        if (!seconds) {
            state.SkipWithError(seconds.message().c_str());
            break;
        }
        total = *seconds;
        benchmark::DoNotOptimize(total);
    }
    state.counters["today_seconds"] = static_cast<double>(total);
}

void BM_TodayTotal_Indexed(benchmark::State& state) {
    runTodayTotal(state, true);
}
void BM_TodayTotal_FullScan(benchmark::State& state) {
    runTodayTotal(state, false);
}

/// One pass's reads and heartbeat on `c`; with `earlier`, the week's hours the earlier way.
void storePass(Connection& c, std::int64_t row, bool earlier) {
    const std::int64_t since = kNowMs - 3 * kDayMs;
    benchmark::DoNotOptimize(kelvora::store::get_user_profile(c));
    benchmark::DoNotOptimize(kelvora::store::get_global_active_session(c));
    benchmark::DoNotOptimize(kelvora::store::get_today_total_time(c, kMeasured));
    benchmark::DoNotOptimize(kelvora::store::get_project_list_fetched_at(c));
    if (earlier) {
        SQLite::Statement week(c.db(),
                               "SELECT start_time, end_time, is_active, deducted_seconds FROM sessions "
                               "WHERE project_id = ?1 AND project_type = 'Project' AND "
                               "(is_active = 1 OR end_time > ?2)");
        week.bind(1, kMeasured);
        week.bind(2, since);
        std::int64_t rows = 0;
        while (week.executeStep()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    } else {
        benchmark::DoNotOptimize(kelvora::store::get_tracked_seconds_since(c, kMeasured, since));
    }
    if (auto beat = kelvora::store::update_session_heartbeat(c, row, 1, 2); !beat) {
        throw std::runtime_error(beat.message());
    }
}

void BM_TickStore_Earlier(benchmark::State& state) {
    BenchFile file(true);
    file.connection->db().exec("DROP INDEX idx_sessions_project_end");
    const std::filesystem::path path = file.dir / "auth_v2.db";
    for (auto _ : state) {
        auto fresh = Connection::open(path, file.context);
        if (!fresh) {
            state.SkipWithError(fresh.message().c_str());
            break;
        }
        storePass(*fresh, 1, true);
    }
}

void BM_TickStore_Now(benchmark::State& state) {
    BenchFile file(true);
    kelvora::store::use_write_ahead_log(*file.connection);
    for (auto _ : state) {
        storePass(*file.connection, 1, false);
    }
}

}  // namespace

BENCHMARK(BM_TickStore_Earlier)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickStore_Now)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TodayTotal_Indexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TodayTotal_FullScan)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
