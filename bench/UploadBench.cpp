// Draining a long offline queue into the local service on loopback: pending sessions (two activity
// samples each) and queued 40 KiB screenshots, through the real upload pass, HTTP client and store.
// Each case runs the pass in a child process of its own, so that the child's peak resident memory
// (VmHWM) measures the pass alone; the service runs in this process, keeping what it receives in
// memory. Peak memory must stay flat as the queue grows: compare the 250- and 1,000-screenshot cases.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "devservice/DevService.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "ports/Clock.h"
#include "service/ApiClient.h"
#include "service/HttpClient.h"
#include "service/UploadPass.h"
#include "store/Accounts.h"
#include "store/Database.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kImageBytes = 40 * 1024;

/// The peak resident set of this process so far, in KiB (VmHWM of /proc/self/status).
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// ---- child: one upload pass over the prepared file -------------------------------------------

class BenchHost final : public kelvora::service::SessionHost {
public:
    explicit BenchHost(fs::path db) : m_db(std::move(db)) {}
    kelvora::common::Result<kelvora::store::Connection> openDb() override {
        return kelvora::store::Connection::open(m_db, m_context);
    }
    void signedOut() override {}

private:
    fs::path m_db;
    kelvora::ports::SystemClock m_clock;
    kelvora::platform::MemoryCredentialStore m_credentials;
    kelvora::store::StoreContext m_context{m_clock, m_credentials};
};

/// argv: --drain DB ORIGIN USER_JSON RESULT_FILE. Stores the user (tokens into this process's
/// credential store), runs one pass and writes {"seconds", "peakKiB"} to RESULT_FILE.
int drain(char** argv) {
    const fs::path db = argv[2];
    const std::string origin = argv[3];
    auto user = json::parse(std::string(argv[4]));
    BenchHost host(db);
    {
        auto conn = host.openDb();
        kelvora::store::User u;
        u.uuid = user["uuid"];
        u.name = user["name"];
        u.email = user["email"];
        u.token = user["token"];
        u.refreshToken = user["refresh_token"].get<std::string>();
        if (!conn || !kelvora::store::replace_user_and_projects(*conn, u)) {
            return 2;
        }
    }
    kelvora::service::HttpClient http({});
    kelvora::service::ApiClient api(host, http, origin + "/v1");
    kelvora::service::UploadPass pass(host, api);

    const auto start = std::chrono::steady_clock::now();
    pass.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(argv[5]) << json{{"seconds", seconds}, {"peakKiB", peakResidentKiB()}}.dump();
    return 0;
}

// ---- parent: the service, the prepared queue, the child ---------------------------------------

std::string randomBase64(std::mt19937_64& rng, std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(length, 'A');
    for (char& c : out) {
        c = kAlphabet[rng() % 64];
    }
    return out;
}

/// A database file holding `sessions` ended pending sessions (two samples each) and `screenshots`
/// queued screenshots of 40 KiB.
void prepareQueue(const fs::path& db, int sessions, int screenshots) {
    kelvora::ports::SystemClock clock;
    kelvora::platform::MemoryCredentialStore credentials;
    auto conn = kelvora::store::init_db(db, {clock, credentials});
    if (!conn) {
        throw std::runtime_error(conn.message());
    }
    SQLite::Database& d = conn->db();
    const std::int64_t now = clock.nowMs();
    d.exec("BEGIN");
    SQLite::Statement session(
        d,
        "INSERT INTO sessions (uuid, project_id, start_time, end_time, is_active, "
        "keyboard_events, mouse_events) VALUES (?1, 'prj-website', ?2, ?3, 0, 120, 340)");
    SQLite::Statement sample(
        d,
        "INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, "
        "window_title, url) VALUES (?1, 'prj-website', ?2, 'Editor', 'main.cpp - project', "
        "'https://example.com/docs')");
    for (int i = 0; i < sessions; ++i) {
        const std::string uuid = "bench-session-" + std::to_string(i);
        const std::int64_t start = now - 3'600'000 + i * 1000;
        session.reset();
        session.bind(1, uuid);
        session.bind(2, start);
        session.bind(3, start + 900);
        session.exec();
        for (int k = 0; k < 2; ++k) {
            sample.reset();
            sample.bind(1, uuid);
            sample.bind(2, start + k);
            sample.exec();
        }
    }
    std::mt19937_64 rng(42);
    SQLite::Statement shot(
        d,
        "INSERT INTO pending_screenshots (session_uuid, project_id, timestamp, image_data) "
        "VALUES (?1, 'prj-website', ?2, ?3)");
    for (int i = 0; i < screenshots; ++i) {
        shot.reset();
        shot.bind(1, "bench-session-" + std::to_string(i % std::max(sessions, 1)));
        shot.bind(2, now - i);
        shot.bind(3, randomBase64(rng, kImageBytes));
        shot.exec();
    }
    d.exec("COMMIT");
}

/// The demo account's `User` record, signed in against the service.
json signIn(const std::string& origin) {
    httplib::Client client(origin);
    auto res = client.Post("/v1/auth/login",
                           json{{"email", kelvora::devservice::kDemoEmail},
                                {"password", kelvora::devservice::kDefaultDemoPassword}}
                               .dump(),
                           "application/json");
    if (!res || res->status != 200) {
        throw std::runtime_error("sign-in failed");
    }
    json body = json::parse(res->body);
    return {{"uuid", body["account"]["id"]},
            {"name", body["account"]["name"]},
            {"email", body["account"]["email"]},
            {"token", body["credentials"]["access"]["token"]},
            {"refresh_token", body["credentials"]["refresh"]["token"]}};
}

/// Runs the child on `db`; returns its result object.
json runChild(const fs::path& db, const std::string& origin, const json& user, const fs::path& resultFile) {
    std::vector<std::string> args = {"/proc/self/exe", "--drain",   db.string(),
                                     origin,           user.dump(), resultFile.string()};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pass's console lines are not part of the figure.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the drain child failed");
    }
    std::ifstream in(resultFile);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void BM_DrainQueue(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    const int screenshots = static_cast<int>(state.range(1));
    std::string pattern = (fs::temp_directory_path() / "kelvora-upload-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir = pattern;

    kelvora::devservice::ServiceConfig config;
    config.port = 0;
    // In memory: a file-backed service syncs the disk on every stored screenshot, and that, not
    // the client, would then set the pace.
    config.dbPath = ":memory:";
    config.logRequests = false;
    kelvora::devservice::DevService service(config);
    if (auto started = service.start(); !started) {
        state.SkipWithError(started.message().c_str());
        return;
    }
    const json user = signIn(service.origin());

    double peakMiB = 0;
    for (auto _ : state) {
        const fs::path db = dir / "auth_v2.db";
        fs::remove(db);
        prepareQueue(db, sessions, screenshots);
        const json result = runChild(db, service.origin(), user, dir / "result.json");
        state.SetIterationTime(result["seconds"].get<double>());
        peakMiB = result["peakKiB"].get<double>() / 1024.0;

        SQLite::Database check(db.string());
        if (check.execAndGet("SELECT count(*) FROM pending_screenshots").getInt() != 0 ||
            check.execAndGet("SELECT count(*) FROM sessions WHERE status = 'pending'").getInt() != 0) {
            state.SkipWithError("the queue was not drained");
        }
    }
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["sessions"] = sessions;
    state.counters["screenshots"] = screenshots;
    service.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_DrainQueue)
    ->ArgNames({"sessions", "screenshots"})
    ->Args({0, 0})
    ->Args({0, 1000})
    ->Args({2000, 250})
    ->Args({2000, 1000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--drain") {
        return drain(argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
