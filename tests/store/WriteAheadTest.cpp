// The data file written ahead through a log: what the log changes for a process that is killed, for
// other programs and older versions opening the same file, and for the files beside it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StoreFixture.h"
#include "store/Sessions.h"

namespace kelvora::store {
namespace {

class WriteAheadTest : public StoreFixture {
protected:
    bool exists(const std::string& suffix) const { return std::filesystem::exists(m_path.string() + suffix); }

    unsigned mode(const std::string& suffix) const {
        struct stat info {};
        EXPECT_EQ(::stat((m_path.string() + suffix).c_str(), &info), 0) << suffix;
        return info.st_mode & 0777;
    }

    /// A connection as an older version of the program (or another program) opens the file: SQLite's
    /// defaults, nothing configured.
    SQLite::Database plain() const { return SQLite::Database(m_path.string(), SQLite::OPEN_READWRITE, 5000); }
};

TEST_F(WriteAheadTest, EveryConnectionToASwitchedFileWritesAheadWithoutWaitingForTheDisk) {
    {
        Connection first = initDb();
        EXPECT_EQ(first.db().execAndGet("PRAGMA journal_mode").getString(), "delete")
            << "a new file starts plain";
        use_write_ahead_log(first);
        EXPECT_EQ(first.db().execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
    }
    EXPECT_FALSE(exists("-wal")) << "the last connection to close folds the log into the file";
    EXPECT_FALSE(exists("-shm"));

    Connection later = openRaw();
    EXPECT_EQ(later.db().execAndGet("PRAGMA journal_mode").getString(), "wal") << "kept in the file";
    EXPECT_EQ(later.db().execAndGet("PRAGMA synchronous").getInt(), 1);
    ASSERT_TRUE(start_session(later, "p1", kTypeProject, 0, std::nullopt));
    EXPECT_TRUE(exists("-wal"));
    EXPECT_TRUE(exists("-shm"));
}

// The log and its index take the data file's mode, and that mode is the owner's only, for a new file
// and for one an older version left readable by others.
TEST_F(WriteAheadTest, TheFileAndTheFilesBesideItAreTheOwnersOnly) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "a file left readable by others" : "a new file");
        std::filesystem::remove(m_path);
        if (older) {
            SQLite::Database(m_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                .exec("CREATE TABLE t (x)");
            ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
        }
        Connection c = initDb();
        use_write_ahead_log(c);
        ASSERT_TRUE(start_session(c, "p1", kTypeProject, 0, std::nullopt));
        EXPECT_EQ(mode(""), 0600u);
        EXPECT_EQ(mode("-wal"), 0600u);
        EXPECT_EQ(mode("-shm"), 0600u);
    }
}

// A process killed without closing anything: every commit it made is read back from the log it left.
TEST_F(WriteAheadTest, AKilledProcessLosesNoCommittedWrite) {
    {
        Connection c = initDb();
        use_write_ahead_log(c);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto c = Connection::open(m_path, m_context);
        for (int i = 0; c && i < 50; ++i) {
            (void)start_session(*c, "p" + std::to_string(i), kTypeProject, 0, std::nullopt);
        }
        if (c) {
            auto active = get_global_active_session(*c);
            if (active && active->has_value() && (*active)->id) {
                m_clock.advance(1234);
                (void)update_session_heartbeat(*c, *(*active)->id, 7, 8);
            }
        }
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(exists("-wal")) << "the killed process left its log";

    Connection after = openRaw();
    EXPECT_EQ(after.db().execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(count(after, "sessions"), 50);
    EXPECT_EQ(after.db().execAndGet("SELECT max(keyboard_events) FROM sessions").getInt(), 7);
}

// Another program, or an older version of this one, opens the file with SQLite's defaults: it reads
// and writes through the same log, and the file comes back to this version as it was left.
TEST_F(WriteAheadTest, AnOlderVersionOpensTheSwitchedFileAndBack) {
    {
        Connection c = initDb();
        use_write_ahead_log(c);
        ASSERT_TRUE(start_session(c, "p1", kTypeProject, 0, std::nullopt));
        SQLite::Database older = plain();
        EXPECT_EQ(older.execAndGet("SELECT count(*) FROM sessions WHERE is_active = 1").getInt(), 1)
            << "the older one reads what is still in the log";
        older.exec("UPDATE sessions SET is_active = 0, end_time = start_time + 1000");
        EXPECT_EQ(count(c, "sessions WHERE is_active = 0"), 1);
    }
    // Back to the plain journal (as a tool may leave it): this version opens it and switches again.
    plain().exec("PRAGMA journal_mode = DELETE");
    EXPECT_FALSE(exists("-wal"));
    Connection c = initDb();
    use_write_ahead_log(c);
    EXPECT_EQ(c.db().execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(count(c, "sessions"), 1);
}

}  // namespace
}  // namespace kelvora::store
