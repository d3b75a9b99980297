/*
 * Exercises the session store against a real database, under a controllable clock and the
 * Europe/Berlin time zone. It covers starting, stopping and heartbeats, closing sessions left
 * running, today's net total per project, imported sessions, idle adjustments, delivery status and
 * the break-policy listing. Tests drive the store functions on the fixture's connection and
 * sometimes seed rows directly with insertSession or raw SQL. Results are read back through
 * get_pending_sessions and related readers, which return rows in insertion order in every case
 * shown here. Several tests capture stdout to pin the exact log lines the store prints.
 */
#include "store/Sessions.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "StoreFixture.h"

namespace kelvora::store {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class SessionsTest : public StoreFixture {
protected:
    // Noon on 15 March 2024 local time, so every test starts well inside one local day. Rows a
    // test places at earlier hours of that day count as today.
    void SetUp() override { m_clock.set(localMs(2024, 3, 15, 12, 0)); }

    /// Inserts a row with the fields today's total reads; everything else takes the defaults.
    void insertSession(const std::string& projectId, const std::string& type, std::int64_t start,
                       std::optional<std::int64_t> end, bool active, std::int64_t deducted) {
        // Every row gets the uuid 'u'. Tests that look rows up by uuid rewrite it afterwards.
        SQLite::Statement q(
            c.db(),
            "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, "
            "deducted_seconds) VALUES ('u', ?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, projectId);
        q.bind(2, type);
        q.bind(3, start);
        // Leaving parameter 4 unbound stores NULL, which is how the tests model a session that
        // never sent a heartbeat.
        if (end) {
            q.bind(4, *end);
        }
        q.bind(5, active ? 1 : 0);
        q.bind(6, deducted);
        q.exec();
    }

    std::int64_t now() const { return m_clock.nowMs(); }

    // Throws when the read fails or finds no active session, so a test stops at that point instead
    // of dereferencing an empty result.
    Session onlyActive(const std::string& projectId) {
        auto s = get_active_session(c, projectId);
        if (!s || !s.value()) {
            throw std::runtime_error("no active session for " + projectId);
        }
        return **s;
    }

    // Declared before the connection so that the zone is already in force when members initialise.
    // localMs calls in the tests are interpreted in this zone unless a test swaps it.
    ScopedTimeZone m_zone{"Europe/Berlin"};
    Connection c = initDb();
};

TEST_F(SessionsTest, StartedSessionIsActivePendingAndZeroed) {
    CaptureStdout();
    ASSERT_TRUE(start_session(c, "p1", "Project", 0, std::nullopt));
    const std::string out = GetCapturedStdout();

    Session s = onlyActive("p1");
    // A version-4 UUID: the version digit is 4 and the variant digit is 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        s.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << s.uuid;
    EXPECT_EQ(out, "DB: Starting session for project p1, type Project, duration 0, uuid " + s.uuid + "\n");
    EXPECT_EQ(s.projectType, "Project");
    EXPECT_EQ(s.startTime, m_clock.nowMs());
    EXPECT_TRUE(s.isActive);
    EXPECT_EQ(s.endTime, std::nullopt);
    EXPECT_EQ(s.status, "pending");
    EXPECT_EQ(s.keyboardEvents + s.mouseEvents + s.idleSeconds + s.deductedSeconds + s.durationMinutes, 0);
    EXPECT_EQ(s.targetName, std::nullopt);

    // A break session keeps its planned duration and target name. Its uuid differs from the first
    // session's.
    ASSERT_TRUE(start_session(c, "bp1", kTypeBreak, 15, std::string("Lunch")));
    Session brk = onlyActive("bp1");
    EXPECT_NE(brk.uuid, s.uuid);
    EXPECT_EQ(brk.durationMinutes, 15);
    EXPECT_EQ(brk.targetName, "Lunch");
}

TEST_F(SessionsTest, StoppingPrintsCountsAndEndsAtNow) {
    CaptureStdout();
    // Stopping with nothing running still succeeds and reports zero stopped.
    ASSERT_TRUE(stop_session(c, "p1"));
    EXPECT_EQ(GetCapturedStdout(), "DB: Stopping session for project p1\nDB: Stopped 0 sessions\n");

    ASSERT_TRUE(start_session(c, "p1", "Project", 0, std::nullopt));
    ASSERT_TRUE(start_session(c, "p2", "Project", 0, std::nullopt));
    ASSERT_TRUE(start_session(c, "p3", "Project", 0, std::nullopt));
    m_clock.advance(60'000);
    CaptureStdout();
    ASSERT_TRUE(stop_session(c, "p1"));
    EXPECT_EQ(GetCapturedStdout(), "DB: Stopping session for project p1\nDB: Stopped 1 sessions\n");
    m_clock.advance(60'000);
    CaptureStdout();
    ASSERT_TRUE(stop_all_active_sessions(c));
    EXPECT_EQ(GetCapturedStdout(), "DB: Stopping all active sessions\nDB: Stopped 2 sessions totally\n");

    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 3u);
    // p1 was stopped after one minute and p2 by the global stop after two, so each end time is the
    // clock at its stop, not the session's last heartbeat.
    EXPECT_EQ((*pending)[0].endTime, (*pending)[0].startTime + 60'000);
    EXPECT_EQ((*pending)[1].endTime, (*pending)[1].startTime + 120'000);
    for (const Session& s : *pending) {
        EXPECT_FALSE(s.isActive);
    }
    auto global = get_global_active_session(c);
    ASSERT_TRUE(global);
    EXPECT_EQ(*global, std::nullopt);
}

TEST_F(SessionsTest, HeartbeatStoresTheLatestCountsAndInstant) {
    ASSERT_TRUE(start_session(c, "p1", "Project", 0, std::nullopt));
    const std::int64_t id = *onlyActive("p1").id;
    ASSERT_TRUE(update_session_heartbeat(c, id, 5, 5));
    m_clock.advance(1000);
    // The second heartbeat replaces the counts rather than adding to them (7 and 3, not 12 and 8)
    // and moves the end time to the new instant.
    ASSERT_TRUE(update_session_heartbeat(c, id, 7, 3));

    Session s = onlyActive("p1");
    EXPECT_EQ(s.keyboardEvents, 7);
    EXPECT_EQ(s.mouseEvents, 3);
    EXPECT_EQ(s.endTime, m_clock.nowMs());
    EXPECT_TRUE(s.isActive);
}

TEST_F(SessionsTest, CloseStaleSessionsEndsAtTheLastHeartbeat) {
    ASSERT_TRUE(start_session(c, "p1", "Project", 0, std::nullopt));
    const std::int64_t firstStart = m_clock.nowMs();
    m_clock.advance(5000);
    ASSERT_TRUE(update_session_heartbeat(c, *onlyActive("p1").id, 1, 1));
    ASSERT_TRUE(start_session(c, "p2", "Project", 0, std::nullopt));
    const std::int64_t secondStart = m_clock.nowMs();
    // An hour passes with no heartbeat. The close must not use this current time for either
    // session.
    m_clock.advance(3'600'000);

    CaptureStdout();
    ASSERT_TRUE(close_stale_sessions(c));
    EXPECT_EQ(GetCapturedStdout(), "DB: Closed 2 sessions left running by an earlier run\n");

    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 2u);
    // The first session ends at its heartbeat, five seconds after start.
    EXPECT_EQ((*pending)[0].endTime, firstStart + 5000);
    // The second session had no heartbeat, so its NULL end falls back to its start time and it
    // counts as zero length.
    EXPECT_EQ((*pending)[1].endTime, secondStart);
    EXPECT_FALSE((*pending)[0].isActive || (*pending)[1].isActive);
}

TEST_F(SessionsTest, TodayTotalCountsNetWholeSecondsOfTodaysProjectSessions) {
    const std::int64_t now = m_clock.nowMs();
    struct Case {
        const char* label;
        const char* projectId;
        const char* type;
        std::int64_t start;
        std::optional<std::int64_t> end;
        bool active;
        std::int64_t deducted;
        std::int64_t expected;
    };
    // Each row counts floor((end − start) / 1000) − deducted, clamped at zero, where an active row
    // runs to now. It counts only when its type is a project type, its project matches, it has an
    // end or is active, and its start is at or after local midnight. Example: 1 999 ms floors to
    // 1, and 3 600 − 600 gives 3 000.
    const Case cases[] = {
        {"just under two seconds", "p1", "Project", localMs(2024, 3, 15, 9, 0, 0, 0),
         localMs(2024, 3, 15, 9, 0, 1, 999), false, 0, 1},
        {"deduction larger than elapsed", "p1", "Project", localMs(2024, 3, 15, 9, 0),
         localMs(2024, 3, 15, 9, 10), false, 900, 0},
        {"deduction subtracted", "p1", "Project", localMs(2024, 3, 15, 10, 0), localMs(2024, 3, 15, 11, 0),
         false, 600, 3000},
        {"active counts to now, not to its last heartbeat", "p1", "Project", localMs(2024, 3, 15, 11, 0),
         localMs(2024, 3, 15, 11, 5), true, 0, 3600},
        {"started at midnight", "p1", "Project", localMs(2024, 3, 15, 0, 0), localMs(2024, 3, 15, 0, 1),
         false, 0, 60},
        {"started 23:50 yesterday", "p1", "Project", localMs(2024, 3, 14, 23, 50),
         localMs(2024, 3, 15, 0, 30), false, 0, 0},
        {"break session", "p1", kTypeBreak, localMs(2024, 3, 15, 8, 0), localMs(2024, 3, 15, 8, 30), false, 0,
         0},
        {"imported service session", "p1", kTypeService, localMs(2024, 3, 15, 8, 0),
         localMs(2024, 3, 15, 8, 30), false, 0, 0},
        {"other project", "p2", "Project", localMs(2024, 3, 15, 8, 0), localMs(2024, 3, 15, 8, 30), false, 0,
         0},
        {"ended without end time", "p1", "Project", localMs(2024, 3, 15, 8, 0), std::nullopt, false, 0, 0},
        {"end before start", "p1", "Project", localMs(2024, 3, 15, 8, 0), localMs(2024, 3, 15, 7, 0), false,
         0, 0},
        {"active without heartbeat", "p1", "Project", now - 90'500, std::nullopt, true, 0, 90},
    };
    std::int64_t sum = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Cleared each time so that every case is measured alone. The sum of these single results
        // is then checked against all rows together.
        c.db().exec("DELETE FROM sessions");
        insertSession(k.projectId, k.type, k.start, k.end, k.active, k.deducted);
        auto total = get_today_total_time(c, "p1");
        ASSERT_TRUE(total) << total.message();
        EXPECT_EQ(*total, k.expected);
        sum += k.expected;
    }

    // With every row present the total must be 1 + 3000 + 3600 + 60 + 90 = 6751. Clamping applies
    // per row, so the −300 of the over-deducted row does not reduce the others.
    c.db().exec("DELETE FROM sessions");
    for (const Case& k : cases) {
        insertSession(k.projectId, k.type, k.start, k.end, k.active, k.deducted);
    }
    auto total = get_today_total_time(c, "p1");
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, sum);
}

TEST_F(SessionsTest, TodayStartsAtLocalMidnightOfTheSystemTimeZone) {
    // 23:30 in New York is already the next day in Berlin: the same rows count differently.
    insertSession("p1", "Project", localMs(2024, 3, 15, 5, 0), localMs(2024, 3, 15, 5, 10), false, 0);
    {
        // In March 2024 Berlin is at UTC+1 and New York at UTC−4, so the row's 05:00 Berlin start
        // is exactly 00:00 in New York and falls inside New York's 15 March.
        ScopedTimeZone newYork("America/New_York");
        // 23:30 on 15 March in New York is 04:30 on 16 March in Berlin. The clock keeps this
        // instant after the zone is restored.
        m_clock.set(localMs(2024, 3, 15, 23, 30));
        auto total = get_today_total_time(c, "p1");
        ASSERT_TRUE(total);
        EXPECT_EQ(*total, 600);
    }
    auto total = get_today_total_time(c, "p1");
    ASSERT_TRUE(total);
    // Back in Berlin it is 16 March, so the 15 March row is no longer today.
    EXPECT_EQ(*total, 0);
}

TEST_F(SessionsTest, ImportedSessionsAreStoredDoneAndUpdatedInPlace) {
    SyncSession s;
    s.uuid = "svc-1";
    s.projectId = "p1";
    s.projectType = kTypeService;
    s.startTime = 1000;
    s.isActive = true;
    s.idleSeconds = 4;
    s.deductedSeconds = 2;
    CaptureStdout();
    ASSERT_TRUE(create_imported_session(c, s));
    EXPECT_EQ(GetCapturedStdout(), "DB: Importing session svc-1\n");

    auto stored = get_session_by_uuid(c, "svc-1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->endTime, std::nullopt);
    // Imported sessions are stored as done, so they never appear among pending uploads, even while
    // still active.
    EXPECT_EQ((*stored)->status, "done");
    EXPECT_TRUE((*stored)->isActive);
    EXPECT_EQ((*stored)->idleSeconds, 4);
    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());

    // Set directly because the import interface does not carry counts. It shows below that an
    // update leaves them alone.
    c.db().exec("UPDATE sessions SET keyboard_events = 9");
    s.projectId = "other";
    s.projectType = kTypeBreak;
    s.endTime = 5000;
    s.isActive = false;
    s.durationMinutes = 10;
    s.targetName = "Coffee";
    CaptureStdout();
    ASSERT_TRUE(update_imported_session(c, s));
    EXPECT_EQ(GetCapturedStdout(), "DB: Updating imported session svc-1\n");

    stored = get_session_by_uuid(c, "svc-1");
    ASSERT_TRUE(stored && *stored);
    const Session& u = **stored;
    // The update does not move a session to another project: the 'other' id is ignored. Type, end,
    // active flag, duration and target are replaced.
    EXPECT_EQ(u.projectId, "p1");
    EXPECT_EQ(u.projectType, kTypeBreak);
    EXPECT_EQ(u.endTime, 5000);
    EXPECT_FALSE(u.isActive);
    EXPECT_EQ(u.durationMinutes, 10);
    EXPECT_EQ(u.targetName, "Coffee");
    EXPECT_EQ(u.keyboardEvents, 9);

    auto missing = get_session_by_uuid(c, "nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(SessionsTest, IdleAdjustmentTargetsTheLatestStartedSession) {
    // With no session for the project this succeeds and creates no row.
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", 300, 300));
    EXPECT_EQ(count(c, "sessions"), 0);

    insertSession("p1", "Project", 2000, 3000, false, 0);
    insertSession("p1", "Project", 1000, 5000, false, 0);
    insertSession("p2", "Project", 9000, std::nullopt, true, 0);
    // The latest start wins (2000, not the row ending later at 5000). The active p2 row is a
    // different project and is ignored. Both calls add to that same row, giving idle 300 + 60 =
    // 360 and deducted 0 + 60 = 60.
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", 300, 0));
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", 60, 60));

    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].idleSeconds, 360);
    EXPECT_EQ((*pending)[0].deductedSeconds, 60);
    EXPECT_EQ((*pending)[1].idleSeconds + (*pending)[2].idleSeconds, 0);
}

TEST_F(SessionsTest, MarkDoneAndBreakPolicyListing) {
    auto empty = get_pending_sessions(c);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    insertSession("bp1", kTypeBreak, 1000, 2000, false, 0);
    insertSession("bp1", kTypeBreak, 3000, 4000, false, 0);
    insertSession("bp2", kTypeBreak, 500, 600, false, 0);
    insertSession("p1", "Project", 5000, std::nullopt, true, 0);
    // Lists each project id having a break that starts at or after the given instant, once. bp1
    // appears twice but is returned once, bp2 starts at 500 and is too early, and p1 is not a
    // break.
    auto ids = list_break_policy_ids_since(c, 1000);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"bp1"}));

    c.db().exec("UPDATE sessions SET uuid = 'x' || id");
    ASSERT_TRUE(mark_session_done(c, "x1"));
    // Marking an unknown uuid is not an error; it simply changes nothing.
    ASSERT_TRUE(mark_session_done(c, "no-such-uuid"));
    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].uuid, "x2");
    // The still-active session is listed as pending too, so pending means not yet delivered, not
    // finished.
    EXPECT_TRUE((*pending)[2].isActive);
}

TEST_F(SessionsTest, AnyNonZeroIsActiveAndNullOrMistypedValuesFailTheRead) {
    insertSession("p1", "Project", now() - 10'000, std::nullopt, true, 0);
    // Any non-zero value reads as active, and the session is counted up to now: ten seconds.
    c.db().exec("UPDATE sessions SET is_active = 5");
    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_TRUE((*pending)[0].isActive);
    auto total = get_today_total_time(c, "p1");
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 10);

    insertSession("p1", "Project", 2000, 2500, false, 0);
    // One unreadable row makes the whole pending read fail, not just skip that row.
    c.db().exec("UPDATE sessions SET keyboard_events = NULL WHERE id = 2");
    pending = get_pending_sessions(c);
    ASSERT_FALSE(pending);
    // The index is the column's position in the read, counted from zero.
    EXPECT_EQ(pending.message(), "Invalid column type Null at index 10 (keyboard_events), expected Integer");

    // A text start time breaks both the lookup by uuid and today's total.
    c.db().exec("UPDATE sessions SET uuid = 'x', start_time = 'soon' WHERE id = 1");
    EXPECT_FALSE(get_session_by_uuid(c, "x"));
    EXPECT_FALSE(get_today_total_time(c, "p1"));
}

TEST_F(SessionsTest, IdleAnswerForADeliveredSessionMakesItPendingAgainKeepingItsOwner) {
    // The idle window can stay open across upload passes: its answer may reach a row already
    // delivered. The service upserts by uuid, so the row is sent again with the idle time.
    insertSession("p1", "Project", 1000, 5000, false, 0);
    c.db().exec("UPDATE sessions SET uuid = 'delivered', status = 'done'");
    c.db().exec("INSERT INTO session_owners (session_uuid, user_uuid) VALUES ('delivered', 'acct-a')");

    // Applying idle time to a delivered row resets it to pending so that it is sent again. The
    // owner row in session_owners is untouched.
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", 300, 300));

    auto row = get_session_by_uuid(c, "delivered");
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->status, "pending");
    EXPECT_EQ((*row)->idleSeconds, 300);
    EXPECT_EQ((*row)->deductedSeconds, 300);
    auto owner = c.db().execAndGet("SELECT user_uuid FROM session_owners WHERE session_uuid = 'delivered'");
    EXPECT_EQ(owner.getString(), "acct-a");
    // Pending rows are filtered by the owner recorded in session_owners. Another account sees none
    // of them.
    auto forOwner = get_pending_sessions_for_account(c, std::string("acct-a"));
    ASSERT_TRUE(forOwner);
    ASSERT_EQ(forOwner->size(), 1u);
    auto forOther = get_pending_sessions_for_account(c, std::string("acct-b"));
    ASSERT_TRUE(forOther);
    EXPECT_TRUE(forOther->empty());
}

TEST_F(SessionsTest, HugeIdleAnswersSaturateAndARealValueStopsNeitherTotalsNorUploads) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    insertSession("p1", "Project", now() - 60'000, now() - 30'000, false, 0);
    // Adding the maximum to itself twice saturates at the maximum instead of overflowing. The
    // columns stay integers.
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", kMax, kMax));
    ASSERT_TRUE(adjust_latest_session_idle(c, "p1", kMax, kMax));
    EXPECT_EQ(c.db()
                  .execAndGet("SELECT typeof(idle_seconds) || typeof(deducted_seconds) FROM sessions")
                  .getString(),
              "integerinteger");
    auto total = get_today_total_time(c, "p1");
    ASSERT_TRUE(total) << total.message();
    // The deduction exceeds the 30 seconds elapsed, so the row clamps to zero.
    EXPECT_EQ(*total, 0);

    // A row an older version left with REAL values (the sum overflowed there).
    insertSession("p1", "Project", now() - 20'000, now() - 10'000, false, 0);
    insertSession("p1", "Project", now() - 9'000, now() - 4'000, false, 0);
    // 1.8e19 is larger than any 64-bit integer, so SQLite keeps these as REAL values.
    c.db().exec("UPDATE sessions SET idle_seconds = 1.8e19, deducted_seconds = 1.8e19 WHERE id = 2");
    c.db().exec("UPDATE sessions SET uuid = 'row-' || id");
    total = get_today_total_time(c, "p1");
    ASSERT_TRUE(total) << total.message();
    // Rows 1 and 2 clamp to zero because of their huge deductions. Row 3 adds 9 000 − 4 000 ms = 5
    // s.
    EXPECT_EQ(*total, 5);
    // std::nullopt applies no owner filter here, so all three unowned rows come back.
    auto pending = get_pending_sessions_for_account(c, std::nullopt);
    ASSERT_TRUE(pending) << pending.message();
    ASSERT_EQ(pending->size(), 3u);
    // The REAL deduction on row 2 reads as the largest integer instead of failing.
    EXPECT_EQ((*pending)[1].deductedSeconds, kMax);

    // A row that cannot be read at all stays behind; the others are still sent.
    c.db().exec("UPDATE sessions SET keyboard_events = NULL WHERE id = 2");
    // Unlike get_pending_sessions, this reader skips the unreadable row and still returns the
    // others, so row-3 moves to the second position.
    pending = get_pending_sessions_for_account(c, std::nullopt);
    ASSERT_TRUE(pending) << pending.message();
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[1].uuid, "row-3");
}

}  // namespace
}  // namespace kelvora::store
