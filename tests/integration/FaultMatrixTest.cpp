// The fault matrix: the real host and the local service under the failures a desktop tracker meets in
// the field. Each test is one row: a crash of either side, a database another program holds locked,
// a data folder that cannot be written, and a service that answers badly. The promise is the same
// in every row: nothing tracked is lost beyond the last second, nothing reaches the service twice,
// and the user stays signed in.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "ServiceFixture.h"
#include "support/ChildProcess.h"

namespace kelvora::test {
namespace {

/// The local service as a process of its own, so that it can be killed and started again on the
/// same port and database file.
class ServiceProcess {
public:
    ServiceProcess(std::filesystem::path db, int tzOffsetMinutes)
        : m_db(std::move(db)), m_tz(tzOffsetMinutes) {}

    /// Starts it on `port` (0: any free one) and waits until it listens; "" or the reason it did not.
    std::string start(int port = 0) {
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{KELVORA_DEVSERVICE_PATH, "--port", std::to_string(port), "--db",
                                     m_db.string(), "--tz-offset", std::to_string(m_tz), "--quiet"},
            std::map<std::string, std::string>{{"DEVSERVICE_ADMIN_TOKEN", kAdminToken}});
        const std::string line = m_child->waitForLine("devservice: listening on ", 20s);
        if (line.empty()) {
            return "devservice did not start: " + m_child->stderrText();
        }
        m_origin = line.substr(line.find("http"));
        m_port = std::stoi(m_origin.substr(m_origin.rfind(':') + 1));
        return {};
    }
    std::string restart() { return start(m_port); }
    void kill() { m_child->kill(SIGKILL); }
    const std::string& origin() const { return m_origin; }

private:
    std::filesystem::path m_db;
    int m_tz;
    std::unique_ptr<ChildProcess> m_child;
    std::string m_origin;
    int m_port = 0;
};

/// A small tmpfs mounted over a folder for the length of a test (root only).
class ScopedTmpfs {
public:
    ScopedTmpfs(std::filesystem::path dir, const std::string& size) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_error = std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~ScopedTmpfs() {
        if (m_mounted) {
            ::umount2(m_dir.c_str(), MNT_DETACH);
        }
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    bool remountReadOnly() {
        return ::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }

private:
    std::filesystem::path m_dir;
    bool m_mounted = false;
    std::string m_error;
};

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Writes into `path` until the file system is full; false if it never filled up.
bool fillUp(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string chunk(64 * 1024, 'x');
    bool full = false;
    for (int i = 0; i < 100'000 && !full; ++i) {
        if (::write(fd, chunk.data(), chunk.size()) < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    // The last partial chunks, byte by byte in pages, so that not even one page is left.
    const std::string page(4096, 'x');
    while (full && ::write(fd, page.data(), page.size()) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
    return full;
}

class FaultMatrixTest : public ServiceFixture {
protected:
    void TearDown() override {
        // What the host said, for a row that failed.
        if (HasFailure() && m_host) {
            std::string console;
            for (const std::string& line : m_host->stdoutLines()) {
                if (line.empty() || line.front() != '{') {
                    console += line + "\n";
                }
            }
            constexpr std::size_t kTail = 6000;
            const std::string err = m_host->stderrText();
            std::cerr << "host console (tail):\n"
                      << console.substr(console.size() > kTail ? console.size() - kTail : 0)
                      << "host errors (tail):\n"
                      << err.substr(err.size() > kTail ? err.size() - kTail : 0) << "\n";
        }
        ServiceFixture::TearDown();
    }

    /// `n` finished sessions with three activity samples each, uuids `prefix`1 ... `prefix`n.
    void addEndedSessions(const std::string& prefix, int n) {
        const std::string base = std::to_string(nowMs() - 4 * 3'600'000);
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, "
            "keyboard_events, mouse_events, status) SELECT '" +
            prefix + "' || i, 'prj-website', 'Project', " + base + " + i * 60000, " + base +
            " + i * 60000 + 50000, 0, i, 2 * i, 'pending' FROM n;"
            "INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, window_title, url) "
            "SELECT s.uuid, 'prj-website', s.start_time + k.k * 1000, 'Editor', 'file ' || k.k, NULL "
            "FROM sessions s, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) k WHERE s.uuid LIKE '" +
            prefix + "%'");
    }

    /// Every session the service holds for the test's account, duplicates included.
    std::vector<json> allServiceSessions() const {
        json all = admin("GET", "/admin/sessions?userEmail=" + m_email);
        std::vector<json> out;
        for (const json& s : all.value("sessions", json::array())) {
            out.push_back(s);
        }
        return out;
    }

    /// Checks that the service holds each local session exactly once, with the local end time.
    void expectServiceMatchesLocalSessions() {
        std::map<std::string, int> copies;
        std::map<std::string, json> byUuid;
        for (const json& s : allServiceSessions()) {
            ++copies[s["uuid"].get<std::string>()];
            byUuid[s["uuid"].get<std::string>()] = s;
        }
        SQLite::Database db(dbPath().string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(db, "SELECT uuid, end_time, is_active FROM sessions");
        std::size_t local = 0;
        while (q.executeStep()) {
            ++local;
            const std::string uuid = q.getColumn(0).getString();
            EXPECT_EQ(copies[uuid], 1) << uuid;
            if (q.getColumn(2).getInt() == 0 && byUuid.count(uuid) != 0) {
                EXPECT_EQ(byUuid[uuid]["endTime"], q.getColumn(1).getInt64()) << uuid;
                EXPECT_EQ(byUuid[uuid]["isActive"], false) << uuid;
            }
        }
        EXPECT_EQ(copies.size(), local) << "the service holds no session the host does not";
    }

    /// The rows' intervals in start order, each ending before the next begins: no row was left
    /// behind by a transition that failed half way.
    void expectOneTimeline() {
        SQLite::Database db(dbPath().string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(
            db, "SELECT id, start_time, end_time, is_active FROM sessions ORDER BY start_time, id");
        std::optional<std::int64_t> previousEnd;
        int active = 0;
        while (q.executeStep()) {
            const std::int64_t start = q.getColumn(1).getInt64();
            if (previousEnd) {
                EXPECT_LE(*previousEnd, start)
                    << "row " << q.getColumn(0).getInt64() << " overlaps the one before";
            }
            previousEnd = q.getColumn(2).isNull() ? start : q.getColumn(2).getInt64();
            active += q.getColumn(3).getInt();
        }
        EXPECT_LE(active, 1) << "more than one running session";
    }

    std::int64_t integer(const std::string& query) { return std::stoll(scalar(query)); }

    /// Number of protocol events `name` with `payload`.
    std::size_t eventCount(const std::string& name, const json& payload) const {
        std::size_t n = 0;
        for (const json& line : m_host->jsonLines()) {
            if (line.value("event", "") == name && line["payload"] == payload) {
                ++n;
            }
        }
        return n;
    }

    std::size_t stderrCount(const std::string& text) const {
        const std::string all = m_host->stderrText();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    /// Stops the host (SIGSTOP), waits until everything it wrote before has been read, and returns
    /// the end time stored for `uuid`, which cannot change while the host stays stopped. A host
    /// stopped in the middle of a commit holds the database locked: then it goes on for a moment
    /// and is stopped again.
    std::int64_t freezeAndReadHeartbeat(HeadlessProcess& host, const std::string& uuid) {
        for (;;) {
            EXPECT_EQ(::kill(host.pid(), SIGSTOP), 0);
            // The host's output until the stop is in the pipe: read once the line count stays the same.
            std::size_t lines = host.jsonLines().size();
            for (int quiet = 0; quiet < 6;) {
                std::this_thread::sleep_for(50ms);
                const std::size_t now = host.jsonLines().size();
                quiet = now == lines ? quiet + 1 : 0;
                lines = now;
            }
            try {
                SQLite::Database db(dbPath().string(), SQLite::OPEN_READONLY, 200);
                SQLite::Statement q(db, "SELECT end_time FROM sessions WHERE uuid = ?1");
                q.bind(1, uuid);
                if (q.executeStep() && !q.getColumn(0).isNull()) {
                    return q.getColumn(0).getInt64();
                }
                ADD_FAILURE() << "the session has no heartbeat";
                return 0;
            } catch (const SQLite::Exception& e) {
                if (e.getErrorCode() != SQLITE_BUSY) {
                    throw;
                }
            }
            EXPECT_EQ(::kill(host.pid(), SIGCONT), 0);
            std::this_thread::sleep_for(20ms);
        }
    }

    /// Waits for the next "time-update" after those seen so far.
    bool nextTimeUpdate(std::chrono::milliseconds timeout = 5s) {
        const std::size_t seen = m_host->jsonLines().size();
        return m_host
            ->waitFor([](const json& j) { return j.value("event", "") == "time-update"; }, timeout, seen)
            .has_value();
    }
};

// Row: the host is killed (SIGKILL) while it tracks and started again.
TEST_F(FaultMatrixTest, HostKilledWhileTrackingLosesAtMostTheLastSecondAndSendsNoSessionTwice) {
    storeUser(signIn());
    HeadlessProcess& host = startHost({"--upload-interval", "0.5"});
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    const std::string uuid = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    ASSERT_FALSE(uuid.empty());
    // The service already holds the running session when the host dies.
    ASSERT_TRUE(eventually([&] {
        auto sessions = serviceSessions();
        return sessions.count(uuid) == 1 && sessions[uuid]["isActive"] == true;
    }));

    // Killed between two ticks, right after one the host announced. The host is frozen (SIGSTOP) to
    // take the readings, so that neither the machine's speed nor a sanitizer's slowdown decides what
    // it has written by the time it dies: what is tracked is kept up to the heartbeat of the last
    // announced tick, and a tick comes every second, so no more than the last second is lost.
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT end_time FROM sessions WHERE uuid = '" + uuid + "'") != "NULL";
    })) << "no heartbeat yet";
    const std::int64_t before = freezeAndReadHeartbeat(host, uuid);
    ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
    // The first announcement may be that of a tick stopped between its heartbeat and its
    // announcement; the second one's tick began after the host went on.
    ASSERT_TRUE(nextTimeUpdate(10s));
    ASSERT_TRUE(nextTimeUpdate(10s));
    const std::int64_t announced = freezeAndReadHeartbeat(host, uuid);
    EXPECT_GT(announced, before) << "the announced tick's heartbeat was not stored before its announcement";
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    EXPECT_EQ(host.waitExit(10s), 128 + SIGKILL);
    const std::int64_t lastHeartbeat = integer("SELECT end_time FROM sessions WHERE uuid = '" + uuid + "'");
    EXPECT_EQ(lastHeartbeat, announced) << "the kill lost a heartbeat that was stored";

    // Down for a while: the downtime must not be booked as work.
    std::this_thread::sleep_for(1500ms);
    const std::int64_t restartedAt = nowMs();
    HeadlessProcess& again = startHost({"--upload-interval", "0.5"});
    ASSERT_TRUE(eventually(
        [&] { return scalar("SELECT status FROM sessions WHERE uuid = '" + uuid + "'") == "done"; }));
    EXPECT_EQ(again.call("get_timer_status")["ok"], false) << "the timer starts stopped";
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 0);
    const std::int64_t end = integer("SELECT end_time FROM sessions WHERE uuid = '" + uuid + "'");
    EXPECT_EQ(end, lastHeartbeat) << "the session ends at its last heartbeat";
    EXPECT_LT(end, restartedAt - 1000);

    // Tracking again makes a session of its own; the crashed one is on the service once, ended.
    ASSERT_EQ(again.call("start_timer")["ok"], nullptr);
    ASSERT_EQ(again.call("stop_timer")["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return count("sessions WHERE status = 'pending'") == 0; }));
    ASSERT_EQ(finishHost(), 0);
    EXPECT_EQ(count("sessions"), 2);
    expectServiceMatchesLocalSessions();
    expectOneTimeline();
}

/// The local service runs as a process of its own, so that it can be killed.
class FaultMatrixSeparateServiceTest : public FaultMatrixTest {
protected:
    void startPeer() override {
        m_peer = std::make_unique<ServiceProcess>(m_dir / "devservice.db",
                                                  serviceConfig().tzOffsetMinutes.value_or(0));
        const std::string failure = m_peer->start();
        ASSERT_TRUE(failure.empty()) << failure;
        useOrigin(m_peer->origin());
    }

    std::unique_ptr<ServiceProcess> m_peer;
};

// Row: the service dies while the bulk upload is in flight, before or after it stored the
// sessions, and comes back on the same port and database.
TEST_F(FaultMatrixSeparateServiceTest, ServiceKilledDuringABulkUploadLosesAndDoublesNothing) {
    constexpr int kSessions = 200;
    struct Case {
        const char* name;
        const char* phase;  ///< where the service holds the request when it dies
    };
    storeUser(signIn());
    for (const Case& c : {Case{"killed before it stored the upload", "request"},
                          Case{"killed after it stored the upload, before it answered", "answer"}}) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string("bulk-") + c.phase + "-";
        // The start-up import brings the earlier case's sessions back as delivered rows.
        const std::string ours = "uuid LIKE '" + prefix + "%'";
        sql("DELETE FROM sessions; DELETE FROM activity_logs; DELETE FROM pending_screenshots");
        addEndedSessions(prefix, kSessions);
        addScreenshot(prefix + "1", "SHOT-A-" + std::string(c.phase));
        addScreenshot(prefix + "2", "SHOT-B-" + std::string(c.phase));
        admin("POST", "/admin/faults",
              {{"method", "POST"},
               {"path", "/v1/desktop/sessions"},
               {"status", 0},
               {"delayMs", 60'000},
               {"phase", c.phase}});

        startHost({"--upload-interval", "0.5"});
        ASSERT_TRUE(waitForLine("Monitor: Syncing " + std::to_string(kSessions) + " sessions..."));
        // The rule is used up once the service holds the request.
        ASSERT_TRUE(eventually([&] { return admin("GET", "/admin/faults")["faults"].empty(); }));
        m_peer->kill();

        // While it is down every pass fails and keeps everything queued.
        ASSERT_TRUE(eventually([&] { return stderrCount("Monitor: Session bulk request error: ") >= 3; }));
        EXPECT_EQ(count("sessions WHERE status = 'pending' AND " + ours), kSessions);
        EXPECT_EQ(count("activity_logs"), 3 * kSessions);
        EXPECT_EQ(count("pending_screenshots"), 2);

        const std::string failure = m_peer->restart();
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(eventually([&] {
            return count("sessions WHERE status = 'done' AND " + ours) == kSessions &&
                   count("pending_screenshots") == 0;
        }));
        EXPECT_EQ(count("activity_logs"), 0);
        ASSERT_EQ(finishHost(), 0);
        EXPECT_FALSE(hasEvent("logout-user"));

        std::map<std::string, int> copies;
        for (const json& s : allServiceSessions()) {
            const std::string uuid = s["uuid"];
            if (uuid.rfind(prefix, 0) == 0) {
                ++copies[uuid];
                EXPECT_EQ(s["activityLogs"].size(), 3u) << uuid;
            }
        }
        EXPECT_EQ(copies.size(), static_cast<std::size_t>(kSessions));
        for (const auto& [uuid, n] : copies) {
            EXPECT_EQ(n, 1) << uuid;
        }
        std::multiset<std::string> shots;
        for (const json& shot : serviceScreenshots()) {
            if (shot["sessionUuid"].get<std::string>().rfind(prefix, 0) == 0) {
                shots.insert(shot["imageSha256"].get<std::string>());
            }
        }
        EXPECT_EQ(shots.size(), 2u);
        EXPECT_EQ(std::set<std::string>(shots.begin(), shots.end()).size(), 2u);
    }
}

// Row: another program holds the database's write lock for ten seconds, taken just as the running
// session is due to be split.
TEST_F(FaultMatrixTest, DatabaseLockedByAnotherProgramForTenSecondsLeavesNoStrayRow) {
    storeUser(signIn());
    HeadlessProcess& host = startHost();
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    ASSERT_TRUE(nextTimeUpdate());

    // The holder moves the running session's start eleven minutes back (a split is due at the next
    // tick) and takes the lock at once.
    ChildProcess holder({KELVORA_DB_LOCK_HOLDER_PATH, dbPath().string(), "immediate", "10",
                         "UPDATE sessions SET start_time = start_time - 660000 WHERE is_active = 1"});
    ASSERT_FALSE(holder.waitForLine("locked", 20s).empty()) << holder.stderrText();
    ASSERT_FALSE(holder.waitForLine("released", 20s).empty()) << holder.stderrText();
    EXPECT_EQ(holder.wait(5s), 0);
    const std::int64_t releasedAt = nowMs();

    // Ticks resume: heartbeats reach the running session again.
    ASSERT_TRUE(eventually(
        [&] {
            return integer("SELECT coalesce(max(end_time), 0) FROM sessions WHERE is_active = 1") >
                   releasedAt;
        },
        15s))
        << "no heartbeat after the lock was released";
    ASSERT_TRUE(nextTimeUpdate());
    ASSERT_TRUE(nextTimeUpdate());
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 1);
    EXPECT_EQ(count("sessions"), 2) << "the split happened once";
    expectOneTimeline();
    EXPECT_EQ(host.call("get_timer_status")["ok"], true);
    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 0);
    ASSERT_EQ(finishHost(), 0);
    expectOneTimeline();
}

// Row: the data folder is read-only (a read-only tmpfs as root, a folder without write permission
// otherwise).
TEST_F(FaultMatrixTest, ReadOnlyDataFolderGivesAClearErrorAndChangesNothing) {
    const std::filesystem::path data = m_dir / "data";
    std::unique_ptr<ScopedTmpfs> fs;
    if (::geteuid() == 0) {
        fs = std::make_unique<ScopedTmpfs>(data, "4m");
        if (!fs->mounted()) {
            GTEST_SKIP() << "a read-only data folder needs a tmpfs for root, and mounting one failed: "
                         << fs->error();
        }
    }
    storeUser(signIn());
    addEndedSession("s-read-only");
    if (fs) {
        ASSERT_TRUE(fs->remountReadOnly()) << std::strerror(errno);
    } else {
        std::filesystem::permissions(dbPath(), std::filesystem::perms::owner_read);
        std::filesystem::permissions(data,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    const std::string before = fileBytes(dbPath());

    HeadlessProcess& host = startHost({"--upload-interval", "0.5"});
    json started = host.call("start_timer");
    ASSERT_TRUE(started.contains("error")) << started;
    EXPECT_NE(started["error"].get<std::string>().find("readonly"), std::string::npos) << started;
    EXPECT_EQ(host.call("get_timer_status")["ok"], false);
    EXPECT_EQ(eventCount("timer-active", true), 0u);

    // The pending session still reaches the service; it cannot be marked delivered here, so every
    // pass sends it again, and the service keeps one copy.
    ASSERT_TRUE(eventually([&] { return stdoutCount("Monitor: Bulk session sync success.") >= 2; }));
    ASSERT_EQ(finishHost(), 0);
    EXPECT_EQ(allServiceSessions().size(), 1u);
    EXPECT_EQ(fileBytes(dbPath()), before) << "the database file changed";
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    if (!fs) {
        std::filesystem::permissions(data, std::filesystem::perms::owner_all);
        std::filesystem::permissions(
            dbPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

/// The round of the database's write-ahead log: the counter in its header (bytes 12-15, big-endian)
/// that goes up each time the log starts over from its beginning after a checkpoint.
std::uint32_t logRound(const std::filesystem::path& db) {
    const std::string header = fileBytes(db.string() + "-wal").substr(0, 16);
    if (header.size() < 16) {
        return 0;
    }
    std::uint32_t round = 0;
    for (std::size_t i = 12; i < 16; ++i) {
        round = (round << 8) | static_cast<unsigned char>(header[i]);
    }
    return round;
}

// Row: the data folder fills up while the timer runs, and room comes back. The data file is written
// ahead through a log, and the log keeps the room it took: the running session's heartbeats (and
// other small writes) go on landing in it on a full disk. A write that needs more room than the log
// holds fails with a clear error, changes nothing and the user is told; once there is room again
// everything goes on by itself.
TEST_F(FaultMatrixTest, FullDataFolderGivesAClearErrorAndTrackingResumesOnceThereIsRoom) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a full data folder needs a small tmpfs, which only root can mount";
    }
    const std::filesystem::path data = m_dir / "data";
    ScopedTmpfs fs(data, "4m");
    if (!fs.mounted()) {
        GTEST_SKIP() << "mounting a small tmpfs for a full data folder failed: " << fs.error();
    }
    storeUser(signIn());
    HeadlessProcess& host = startHost();
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    ASSERT_TRUE(nextTimeUpdate());
    auto heartbeat = [&] { return integer("SELECT end_time FROM sessions WHERE is_active = 1"); };
    auto diskFullNotices = [&] {
        std::size_t n = 0;
        for (const json& line : host.jsonLines()) {
            n += line.contains("notification") && line["notification"].value("tag", "") == "disk-full";
        }
        return n;
    };

    // 1. A write that needs room. Another program reads the file meanwhile (a backup, a database
    // browser): the log cannot start over below its snapshot, so every commit needs new room, and the
    // young log has none to spare.
    {
        SQLite::Database reader(dbPath().string(), SQLite::OPEN_READONLY, 5000);
        reader.exec("BEGIN");
        EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM sessions").getInt(), 1);
        ASSERT_TRUE(fillUp(data / "filler")) << "the folder did not fill up";
        ASSERT_TRUE(nextTimeUpdate());
        const std::int64_t frozen = heartbeat();
        ASSERT_TRUE(nextTimeUpdate());
        ASSERT_TRUE(nextTimeUpdate());
        EXPECT_EQ(heartbeat(), frozen) << "a heartbeat was written without room for it";

        // The user is told, once however many heartbeats fail.
        ASSERT_TRUE(eventually([&] { return diskFullNotices() == 1; }, 5s)) << "no notification";
        ASSERT_TRUE(nextTimeUpdate());
        EXPECT_EQ(diskFullNotices(), 1u);

        // A command says why it cannot do its work, and changes nothing.
        json stopped = host.call("stop_timer");
        ASSERT_TRUE(stopped.contains("error")) << stopped;
        EXPECT_NE(stopped["error"].get<std::string>().find("full"), std::string::npos) << stopped;
        EXPECT_EQ(host.call("get_timer_status")["ok"], true);
        EXPECT_EQ(count("sessions WHERE is_active = 1"), 1);

        std::filesystem::remove(data / "filler");
        ASSERT_TRUE(eventually([&] { return heartbeat() > frozen; }))
            << "no heartbeat once there was room again";
        reader.exec("ROLLBACK");
    }
    EXPECT_TRUE(waitForLine("Engine: the running session is saved again"));
    EXPECT_EQ(host.call("get_timer_status")["ok"], true);

    // 2. The log has grown once (a large write, here the test's own) and kept that room: the disk
    // fills up and the running session's heartbeats go on being stored, as does the stop.
    ASSERT_TRUE(std::filesystem::exists(dbPath().string() + "-wal")) << "the file is not written ahead";
    const std::uint32_t round = logRound(dbPath());
    sql("CREATE TABLE room (b BLOB); INSERT INTO room VALUES (zeroblob(600000)); DROP TABLE room");
    // The host's next commit copies the log into the file, the one after starts the log over.
    ASSERT_TRUE(eventually([&] { return logRound(dbPath()) != round; }, 10s)) << "the log did not start over";
    ASSERT_TRUE(nextTimeUpdate());
    ASSERT_TRUE(fillUp(data / "filler")) << "the folder did not fill up";
    std::int64_t last = heartbeat();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(nextTimeUpdate());
        ASSERT_TRUE(nextTimeUpdate());
        const std::int64_t now = heartbeat();
        EXPECT_GT(now, last) << "no heartbeat stored on the full disk while the log had room";
        last = now;
    }
    EXPECT_EQ(diskFullNotices(), 1u) << "told again while everything was stored";
    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    EXPECT_EQ(count("sessions WHERE is_active = 1"), 0);

    std::filesystem::remove(data / "filler");
    ASSERT_EQ(finishHost(), 0);
    // A clean end folds the log into the file and leaves nothing beside it.
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(dbPath().string() + "-shm"));
    EXPECT_EQ(count("sessions"), 1);
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

// Row: the service answers garbage and storms of server errors while the timer runs.
TEST_F(FaultMatrixTest, GarbageAndServerErrorStormsKeepEverythingUntilTheServiceRecovers) {
    storeUser(signIn());
    addEndedSession("s-1");
    addEndedSession("s-2");
    for (int i = 0; i < 4; ++i) {
        addScreenshot("s-1", "IMAGE-" + std::to_string(i));
    }
    // Today's sessions come back as text that is no JSON, then every desktop call meets a run of
    // error pages, broken JSON, plain 5xx and slow gateway time-outs.
    const json storm[] = {
        {{"method", "GET"},
         {"path", "/v1/desktop/sessions/today"},
         {"status", 200},
         {"body", "\x01\x02{[not json"}},
        {{"path", "/v1/desktop/*"},
         {"count", 8},
         {"status", 502},
         {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
         {"contentType", "text/html"}},
        {{"path", "/v1/desktop/*"},
         {"count", 8},
         {"status", 500},
         {"body", "{\"error\": \"unterminated"},
         {"contentType", "application/json"}},
        {{"path", "/v1/desktop/*"}, {"count", 8}, {"status", 503}},
        {{"path", "/v1/desktop/*"}, {"count", 8}, {"status", 504}, {"delayMs", 300}},
    };
    for (const json& rule : storm) {
        admin("POST", "/admin/faults", rule);
    }

    HeadlessProcess& host = startHost({"--upload-interval", "0.3"});
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return admin("GET", "/admin/faults")["faults"].empty(); }, 60s));
    EXPECT_TRUE(stderrHas("Monitor: Bulk session sync failed. Status: 502 Bad Gateway"));
    EXPECT_TRUE(stderrHas("Status: 504 Gateway Timeout"));

    ASSERT_TRUE(
        eventually([&] { return count("pending_screenshots") == 0 && serviceSessions().size() == 3; }));
    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return count("sessions WHERE status = 'pending'") == 0; }));
    EXPECT_TRUE(host.call("check_auth")["ok"].is_object()) << "still signed in";
    ASSERT_EQ(finishHost(), 0);

    EXPECT_FALSE(hasEvent("logout-user"));
    EXPECT_TRUE(requestsTo("/v1/auth/refresh-tokens").empty()) << "a server error is no reason to refresh";
    expectServiceMatchesLocalSessions();
    std::set<std::string> images;
    for (const json& shot : serviceScreenshots()) {
        images.insert(shot["imagePrefix"].get<std::string>());
    }
    EXPECT_EQ(serviceScreenshots().size(), 4u);
    EXPECT_EQ(images, (std::set<std::string>{"IMAGE-0", "IMAGE-1", "IMAGE-2", "IMAGE-3"}));
}

// Row: a slow storm of 401s while access tokens keep expiring, every refresh rotating the refresh
// token (each works once), and refresh answers that are garbage or slow.
TEST_F(FaultMatrixTest, SlowUnauthorizedStormWithRotatingRefreshTokensNeverSignsOut) {
    storeUser(signIn());
    addEndedSession("s-1");
    addEndedSession("s-2");
    for (int i = 0; i < 6; ++i) {
        addScreenshot("s-2", "IMAGE-" + std::to_string(i));
    }
    admin("POST", "/admin/faults",
          {{"path", "/v1/auth/refresh-tokens"},
           {"count", 2},
           {"status", 200},
           {"body", "<html>sign in to the wifi</html>"},
           {"contentType", "text/html"}});
    admin("POST", "/admin/faults",
          {{"path", "/v1/auth/refresh-tokens"}, {"count", 20}, {"status", 0}, {"delayMs", 400}});
    admin("POST", "/admin/faults",
          {{"path", "/v1/desktop/*"}, {"count", 16}, {"status", 401}, {"delayMs", 300}});

    HeadlessProcess& host = startHost({"--upload-interval", "0.3", "--request-timeout", "10"});
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    // Meanwhile the service expires every access token it handed out, again and again.
    for (int i = 0; i < 12; ++i) {
        admin("POST", "/admin/expire-access-tokens");
        std::this_thread::sleep_for(400ms);
    }
    ASSERT_TRUE(eventually(
        [&] {
            // Held by name: a loop over a member of the returned temporary would outlive it.
            const json faults = admin("GET", "/admin/faults")["faults"];
            for (const json& rule : faults) {
                if (rule["path"] == "/v1/desktop/*") {
                    return false;
                }
            }
            return true;
        },
        60s));
    admin("DELETE", "/admin/faults");

    ASSERT_TRUE(
        eventually([&] { return count("pending_screenshots") == 0 && serviceSessions().size() == 3; }));
    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return count("sessions WHERE status = 'pending'") == 0; }));
    EXPECT_TRUE(host.call("check_auth")["ok"].is_object()) << "still signed in";
    ASSERT_EQ(finishHost(), 0);

    EXPECT_FALSE(hasEvent("logout-user"));
    EXPECT_FALSE(stdoutHas("API Logout:"));
    // Each refresh went out with the newest refresh token: a used one would have been refused.
    const std::vector<json> refreshes = requestsTo("/v1/auth/refresh-tokens");
    EXPECT_GE(refreshes.size(), 4u) << "two garbage answers, then the token rotated at least twice";
    for (const json& r : refreshes) {
        EXPECT_EQ(r["status"], 200) << "a refresh was sent with a refresh token already used";
    }
    expectServiceMatchesLocalSessions();
    EXPECT_EQ(serviceScreenshots().size(), 6u);
}

}  // namespace
}  // namespace kelvora::test
