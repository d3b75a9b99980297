/*
 * Tests the day-scoped store calls against a database built by initDb. It covers which sessions
 * count as touching a day, the single kept screenshot and activity sample, the queue of pending
 * screenshots, and that clearing account data drops the kept copies. Every time is a local
 * wall-clock time in the fixture's zone, and the fake clock is pinned to noon of the tested day.
 */
#include "store/TodayKeep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreFixture.h"
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Sessions.h"

namespace kelvora::store {
namespace {

class TodayKeepTest : public StoreFixture {
protected:
    void SetUp() override { m_clock.set(localMs(2024, 3, 15, 12, 0)); }

    // Writes a session row with plain SQL rather than through the store API, so a test can set any
    // start, end and active flag. keyboard_events is always 7, which the first test checks on the
    // running session.
    void insertSession(const std::string& uuid, const std::string& type, std::int64_t start,
                       std::optional<std::int64_t> end, bool active) {
        SQLite::Statement q(c.db(),
                            "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, "
                            "is_active, keyboard_events) VALUES (?1, 'p1', ?2, ?3, ?4, ?5, 7)");
        q.bind(1, uuid);
        q.bind(2, type);
        q.bind(3, start);
        // When end is nullopt, parameter 4 is left unbound, and SQLite stores NULL for an unbound
        // parameter.
        if (end) {
            q.bind(4, *end);
        }
        q.bind(5, active ? 1 : 0);
        q.exec();
    }

    // Start of the tested day in the fixture's zone; the tests pass it as the day boundary.
    std::int64_t midnight() const { return localMs(2024, 3, 15, 0, 0); }

    // Keeps TZ set for the fixture's lifetime, so every localMs call in SetUp, the tests and
    // midnight() resolves in this zone.
    ScopedTimeZone m_zone{"Europe/Berlin"};
    Connection c = initDb();
};

TEST_F(TodayKeepTest, SessionsTouchingTheDayIncludeOneFromYesterdayAndTheRunningOneInStartOrder) {
    insertSession("old", "Project", localMs(2024, 3, 14, 10, 0), localMs(2024, 3, 14, 10, 10), false);
    insertSession("late", "Project", localMs(2024, 3, 14, 23, 55), localMs(2024, 3, 15, 0, 4), false);
    insertSession("break", "WorkBreakPolicy", localMs(2024, 3, 15, 9, 0), localMs(2024, 3, 15, 9, 15), false);
    insertSession("run", "Project", localMs(2024, 3, 15, 11, 50), std::nullopt, true);
    insertSession("morning", "Project", localMs(2024, 3, 15, 8, 0), localMs(2024, 3, 15, 8, 10), false);
    // An active row from an earlier day without any end time still counts: it is running.
    insertSession("stale", "Project", localMs(2024, 3, 13, 8, 0), std::nullopt, true);

    // "old" ended the day before and is left out. "late" started before midnight but ended after
    // it, and "stale" has no end and is still active, so both count.
    auto sessions = get_sessions_touching(c, midnight());
    ASSERT_TRUE(sessions) << sessions.message();
    std::vector<std::string> uuids;
    for (const auto& s : *sessions) {
        uuids.push_back(s.uuid);
    }
    // Ordered by start time: stale (two days before), late (23:55 the day before), then morning
    // 08:00, break 09:00 and run 11:50 of the tested day.
    EXPECT_EQ(uuids, (std::vector<std::string>{"stale", "late", "morning", "break", "run"}));
    EXPECT_EQ(sessions->back().keyboardEvents, 7);
}

TEST_F(TodayKeepTest, KeepsOneCopyPerKindAndReadsOnlyThoseOfTheDay) {
    const std::int64_t nine = localMs(2024, 3, 15, 9, 0);
    // Two shots and two samples are kept, yet only two rows remain. Each later call replaces the
    // earlier copy of its kind.
    ASSERT_TRUE(keep_last_shot(c, {1, "s1", "p1", nine, "AAAA"}));
    ASSERT_TRUE(keep_last_shot(c, {2, "s1", "p1", nine + 120000, "BBBB"}));
    ASSERT_TRUE(keep_last_sample(c, {"s1", "p1", nine + 5, "Terminal", "make", std::nullopt}));
    ASSERT_TRUE(keep_last_sample(c, {"s1", "p1", nine + 6, "Firefox", "Docs", "https://example.org/"}));
    EXPECT_EQ(count(c, "kept_today"), 2);

    auto shot = get_kept_shot(c, midnight());
    ASSERT_TRUE(shot && shot->has_value());
    // The second shot, taken two minutes later, replaced the first one.
    EXPECT_EQ(**shot, (KeptShot{2, "s1", "p1", nine + 120000, "BBBB"}));
    auto sample = get_kept_sample(c, midnight());
    ASSERT_TRUE(sample && sample->has_value());
    EXPECT_EQ(**sample, (KeptSample{"s1", "p1", nine + 6, "Firefox", "Docs", "https://example.org/"}));

    // Tomorrow they are not shown, and the day's cleanup removes them.
    const std::int64_t tomorrow = localMs(2024, 3, 16, 0, 0);
    // With the next midnight as the day start, the copies stamped at 09:00 belong to an earlier
    // day and are not returned.
    EXPECT_FALSE(get_kept_shot(c, tomorrow)->has_value());
    EXPECT_FALSE(get_kept_sample(c, tomorrow)->has_value());
    // Rows stamped at 09:00 are not before this midnight, so nothing is removed. Only the cutoff
    // at the next midnight clears them.
    ASSERT_TRUE(forget_kept_before(c, midnight()));
    EXPECT_EQ(count(c, "kept_today"), 2);
    ASSERT_TRUE(forget_kept_before(c, tomorrow));
    EXPECT_EQ(count(c, "kept_today"), 0);
}

TEST_F(TodayKeepTest, AScreenshotIsQueuedUntilItsUploadDeletesIt) {
    ASSERT_TRUE(save_pending_screenshot(c, "s1", "p1", 1, "image"));
    // The row id comes from the connection's last insert, so the test relies on the save being the
    // last insert on c.
    const std::int64_t id = c.db().getLastInsertRowid();
    EXPECT_TRUE(*is_screenshot_queued(c, id));
    ASSERT_TRUE(delete_pending_screenshot(c, id));
    EXPECT_FALSE(*is_screenshot_queued(c, id));
}

TEST_F(TodayKeepTest, SignOutDropsTheCopies) {
    User u;
    u.uuid = "usr-1";
    u.name = "Ann";
    u.email = "ann@example.com";
    u.token = "t";
    // A user is stored first, so clear_account_data runs with an account present.
    ASSERT_TRUE(replace_user_and_projects(c, u));
    ASSERT_TRUE(keep_last_shot(c, {1, "s1", "p1", m_clock.nowMs(), "AAAA"}));
    ASSERT_TRUE(keep_last_sample(c, {"s1", "p1", m_clock.nowMs(), "Terminal", "make", std::nullopt}));
    ASSERT_TRUE(clear_account_data(c));
    EXPECT_EQ(count(c, "kept_today"), 0);
}

}  // namespace
}  // namespace kelvora::store
