/*
 * Drives TimerEngine through EngineFixture, which supplies a settable clock (m_clock), a shell
 * that records emitted events, tray menus and icon sets (m_shell), the texts drawn into tray icons
 * (m_icons), a notifier, a credential store that can be made to fail, and the sessions database.
 * Commands go through call by name and passes through tickAt or engine().tick(). Assertions read
 * session rows, activity counters and recorded payloads. The cases cover start and stop, the time
 * shown with and without a running session, splits, daily and weekly limits, project changes,
 * breaks and the background loop.
 */
#include "core/TimerEngine.h"

#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

// Times in this file are epoch milliseconds, as nowMs returns them; these constants turn seconds,
// minutes and hours into that unit.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Uses the fixture's default tray style.
class TimerEngineTest : public EngineFixture {};

/// The tray in the picture style: the time drawn as the icon.
class TimerEnginePictureTest : public EngineFixture {
protected:
    // The picture style makes each pass draw the shown time into the tray icon, which m_icons
    // records.
    TimerEnginePictureTest() : EngineFixture(config::TrayStyle::Picture) {}
};

TEST_F(TimerEnginePictureTest, StartTickStopWritesHeartbeatsAndEvents) {
    signIn({project("p1", "Alpha")});
    const std::int64_t start = m_clock.nowMs();
    activity().keyboard_events = 9;  // left from before: a start begins at 0

    ASSERT_TRUE(engine().start_timer_internal().ok());
    // A start sends timer-active true, turns tracking on, zeroes the counters and stamps
    // last_input_at in whole seconds, start / 1000.
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{true});
    EXPECT_TRUE(activity().is_tracking);
    EXPECT_EQ(activity().keyboard_events, 0u);
    EXPECT_EQ(activity().last_input_at, static_cast<std::uint64_t>(start / 1000));
    ASSERT_EQ(m_shell.menus().size(), 1u);
    // Menu entry 4 is the stop item, enabled while a session runs; entry 3 is the start item.
    EXPECT_EQ(m_shell.menus().back()[4], (MenuItem{"stop_timer", "Stop Timer", true}));

    activity().keyboard_events = 3;
    activity().mouse_events = 4;
    // 1500 ms after the start shows 00:00:01, so elapsed time is truncated to whole seconds. The
    // counters set just before go into the session row with this heartbeat.
    tickAt(start + 1500);
    EXPECT_EQ(lastTimeUpdate().dump(),
              R"({"time":"00:00:01","projectType":"Project","projectId":"p1","targetName":null})");
    EXPECT_EQ(m_icons.texts().back(), "00:00:01");
    // One icon set for the one pass.
    EXPECT_EQ(m_shell.iconSets(), 1);
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].isActive);
    EXPECT_EQ(rows[0].endTime, start + 1500) << "the heartbeat moves the end time to now";
    EXPECT_EQ(rows[0].keyboardEvents, 3);
    EXPECT_EQ(rows[0].mouseEvents, 4);

    // Starting again while the project's session runs changes nothing.
    m_shell.clear();
    // start_timer while the current project's session runs returns ok, emits nothing and adds no
    // row.
    ASSERT_TRUE(call("start_timer").ok());
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(sessions().size(), 1u);

    // The stop at start + 5 s writes that as the end time, not the last heartbeat's start + 1.5 s.
    m_clock.set(start + 5 * kSecond);
    ASSERT_EQ(*call("stop_timer"), Json(nullptr));
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
    EXPECT_FALSE(activity().is_tracking);
    EXPECT_EQ(m_shell.menus().back()[3], (MenuItem{"start_timer", "Start Timer", true}));
    rows = sessions();
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_EQ(rows[0].endTime, start + 5 * kSecond);

    // Stopping while nothing runs still tells the interface and rebuilds the tray.
    m_shell.clear();
    // A stop with nothing running still sends timer-active false and rebuilds the menu once.
    ASSERT_TRUE(call("stop_timer").ok());
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
    EXPECT_EQ(m_shell.menus().size(), 1u);
}

TEST_F(TimerEngineTest, TimerNeedsNoCredentialStore) {
    // The timer reads the user without its tokens: a locked or missing secret service stops nothing.
    signIn({project("p1", "Alpha")});
    // Every credential-store call fails from here on; start, pass and stop must still succeed.
    m_credentials.setFailing(true);
    const std::int64_t start = m_clock.nowMs();
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(start + 2 * kSecond);
    EXPECT_EQ(lastTimeUpdate()["time"], "00:00:02");
    EXPECT_EQ(sessions().at(0).endTime, start + 2 * kSecond);
    // Menu entry 2 is the project label.
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Alpha");
    ASSERT_TRUE(call("stop_timer").ok());
    EXPECT_TRUE(activeSessions().empty());
}

TEST_F(TimerEnginePictureTest, TimeShownWithoutRunningSession) {
    struct Case {
        const char* what;
        bool signedIn;
        std::optional<std::string> current;
        const char* json;
    };
    // The cases run in order on one fixture, so a sign-in carries into later cases. The finished
    // half hour added below is what the third case shows as today's total.
    const Case cases[] = {
        {"nobody signed in", false, std::nullopt,
         R"({"time":"--:--:--","projectType":"Project","projectId":"","targetName":null})"},
        {"no current project", true, std::nullopt,
         R"({"time":"00:00:00","projectType":"Project","projectId":"","targetName":null})"},
        {"today's total of the current project", true, "p1",
         R"({"time":"00:30:00","projectType":"Project","projectId":"p1","targetName":null})"},
    };
    const std::int64_t now = m_clock.nowMs();
    // One finished session from an hour ago to half an hour ago: 30 minutes today for p1.
    addFinished("p1", now - kHour, now - 30 * kMinute);
    for (const auto& c : cases) {
        if (c.signedIn) {
            signIn({project("p1", "Alpha")}, c.current);
        }
        m_icons.clear();
        // With no session running, the shown time is a placeholder when signed out, zero without a
        // current project, and otherwise today's total.
        engine().tick();
        EXPECT_EQ(lastTimeUpdate().dump(), c.json) << c.what;
        EXPECT_EQ(m_icons.texts(), std::vector<std::string>{lastTimeUpdate()["time"]}) << c.what;
    }
    // A repeat pass with unchanged text draws no new icon but still sends time-update, and it
    // writes no row.
    m_icons.clear();
    const auto updates = m_shell.payloads("time-update").size();
    engine().tick();
    EXPECT_TRUE(m_icons.texts().empty()) << "the tray icon already shows this text";
    EXPECT_EQ(m_shell.payloads("time-update").size(), updates + 1) << "the page hears every second";
    EXPECT_EQ(sessions().size(), 1u) << "no tick without a running session writes anything";
}

TEST_F(TimerEngineTest, SplitsAfterTenMinutesAndAtEveryLocalHourOrDateChange) {
    // At 10:55, 08:55 UTC is 10:55 CEST and 09:00 UTC is 11:00, a new local hour after five
    // minutes. At midnight, 21:55 UTC is 23:55 CEST. Going forward, 00:55 UTC is 01:55 CET and
    // 01:00 UTC is 03:00 CEST, so the hour goes from 1 to 3.
    struct Case {
        const char* what;
        std::int64_t start;
        std::int64_t noSplitAt;  ///< a tick that must not split
        std::int64_t splitAt;    ///< the first tick that splits
        // The shown time after a split is the project's total for today, so it goes back to
        // 00:00:00 only for a new local date. Going back, 00:55 UTC is 02:55 CEST and 01:05 UTC is
        // 02:05 CET, still local hour 2, so only the ten-minute rule splits.
        const char* timeAfterSplit;
    };
    // Berlin: CET (UTC+1) in winter, CEST (UTC+2) in summer; 2024 changes on 31 March and 27 October.
    const Case cases[] = {
        {"ten minutes", utcMs(2024, 6, 12, 8, 0), utcMs(2024, 6, 12, 8, 9, 59), utcMs(2024, 6, 12, 8, 10),
         "00:10:00"},
        {"10:55 splits after 11:00", utcMs(2024, 6, 12, 8, 55), utcMs(2024, 6, 12, 8, 59, 59),
         utcMs(2024, 6, 12, 9, 0), "00:05:00"},
        {"local midnight", utcMs(2024, 6, 12, 21, 55), utcMs(2024, 6, 12, 21, 59, 59),
         utcMs(2024, 6, 12, 22, 0, 1), "00:00:00"},
        {"clocks go forward: 01:55 CET to 03:00 CEST", utcMs(2024, 3, 31, 0, 55),
         utcMs(2024, 3, 31, 0, 59, 59), utcMs(2024, 3, 31, 1, 0), "00:05:00"},
        {"clocks go back: 02:55 CEST to 02:01 CET keeps the hour", utcMs(2024, 10, 27, 0, 55),
         utcMs(2024, 10, 27, 1, 1), utcMs(2024, 10, 27, 1, 5), "00:10:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto conn = db();
            // Clears rows from the previous case, so indexes 0 and 1 below are this case's two
            // sessions.
            conn.db().exec("DELETE FROM sessions");
        }
        signIn({project("p1", "Alpha")});
        m_clock.set(c.start);
        ASSERT_TRUE(engine().start_timer_internal().ok());

        activity().keyboard_events = 5;
        // The 5 keyboard events go into the first row with this heartbeat.
        tickAt(c.noSplitAt);
        ASSERT_EQ(sessions().size(), 1u);
        activity().keyboard_events = 7;  // not yet written when the split comes

        m_shell.clear();
        tickAt(c.splitAt);
        auto rows = sessions();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_FALSE(rows[0].isActive);
        // The old row ends at the split moment and the new row starts there, so no time is lost or
        // counted twice.
        EXPECT_EQ(rows[0].endTime, c.splitAt);
        EXPECT_EQ(rows[0].keyboardEvents, 5) << "the old row keeps its last heartbeat's counts";
        EXPECT_TRUE(rows[1].isActive);
        EXPECT_EQ(rows[1].startTime, c.splitAt);
        EXPECT_EQ(rows[1].endTime, c.splitAt) << "the pass's heartbeat goes to the new row";
        EXPECT_EQ(rows[1].keyboardEvents, 0);
        // The split also zeroes the activity counters, dropping the 7 events not yet written.
        EXPECT_EQ(activity().keyboard_events, 0u);
        EXPECT_EQ(lastTimeUpdate()["time"], c.timeAfterSplit);
        EXPECT_TRUE(m_shell.payloads("timer-active").empty()) << "a split is invisible to the interface";
    }
}

TEST_F(TimerEngineTest, SplitAlsoClosesARunningSessionOfAnotherProject) {
    // An imported session still active for another project than the current one.
    signIn({project("p1", "Alpha"), project("p2", "Beta")});
    const std::int64_t start = m_clock.nowMs();
    {
        auto conn = db();
        // Inserted directly as an active row of type kelvora for p2, while the current project p1
        // has no session.
        conn.db().exec(
            "INSERT INTO sessions (uuid, project_id, project_type, start_time, is_active, status) VALUES "
            "('imported', 'p2', 'kelvora', " +
            std::to_string(start) + ", 1, 'done')");
    }
    // The shown time follows the active row in the table, not the current project.
    tickAt(start + kSecond);
    EXPECT_EQ(lastTimeUpdate()["projectType"], "kelvora");
    EXPECT_EQ(lastTimeUpdate()["projectId"], "p2");
    // Ten minutes after its start the imported row is closed and an active row opens for the
    // current project p1. The next pass must not split again.
    tickAt(start + 10 * kMinute);
    tickAt(start + 10 * kMinute + kSecond);
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 2u) << "split once, not on every pass";
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_EQ(rows[1].projectId, "p1");
    EXPECT_TRUE(rows[1].isActive);
}

TEST_F(TimerEngineTest, LimitsRefuseTheStartOrStopTheTimerAtTheNextTick) {
    struct Case {
        const char* what;
        store::Project project;
        std::int64_t secondsToday;
        std::optional<std::string> refusal;
    };
    // After the name come the daily hours, the weekly hours and the weekly hours already used.
    // secondsToday is one finished session starting at 08:00 UTC on the fixed day.
    const Case cases[] = {
        {"daily 2 h reached", project("p1", "A", 2.0), 7200, kDailyLimitMessage},
        {"daily 0 refuses every start", project("p1", "A", 0.0), 0, kDailyLimitMessage},
        {"weekly 40 reached without time today", project("p1", "A", std::nullopt, 40.0, 40.0), 0,
         kWeeklyLimitMessage},
        {"daily checked before weekly", project("p1", "A", 1.0, 40.0, 40.0), 3600, kDailyLimitMessage},
        {"daily 2 h one second short", project("p1", "A", 2.0), 7199, std::nullopt},
    };
    // Refused starts emit nothing and leave no active row. Only the last case starts, at 7199
    // seconds, one second short of two hours.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto conn = db();
            conn.db().exec("DELETE FROM sessions");
        }
        signIn({c.project});
        const std::int64_t now = utcMs(2024, 6, 12, 12, 0);
        m_clock.set(now);
        if (c.secondsToday > 0) {
            addFinished("p1", now - 4 * kHour, now - 4 * kHour + c.secondsToday * kSecond);
        }
        m_shell.clear();
        auto started = call("start_timer");
        if (c.refusal) {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.message(), *c.refusal);
            EXPECT_TRUE(activeSessions().empty());
            EXPECT_TRUE(m_shell.events().empty());
            continue;
        }
        ASSERT_TRUE(started.ok()) << started.message();
        // One more second makes 7200 s. The pass sends limit-reached and then timer-active false
        // after the earlier true, stops tracking, shows 02:00:00 and greys out the stop item.
        tickAt(now + 1 * kSecond);
        EXPECT_EQ(m_shell.payloads("limit-reached"), std::vector<Json>{kDailyLimitMessage});
        EXPECT_EQ(m_shell.payloads("timer-active"), (std::vector<Json>{true, false}));
        EXPECT_TRUE(activeSessions().empty());
        EXPECT_FALSE(activity().is_tracking);
        EXPECT_EQ(lastTimeUpdate()["time"], "02:00:00");
        EXPECT_EQ(m_shell.menus().back()[4], (MenuItem{"stop_timer", "Stop Timer", false}));
    }
}

TEST_F(TimerEngineTest, WeeklyLimitCountsWhatWasTrackedSinceTheWeeksFigureWasFetched) {
    // One hour a week; the service counted half an hour when the list was fetched (at sign-in). The
    // hour tracked earlier today is in that figure already.
    const std::int64_t fetched = m_clock.nowMs();
    // An hour tracked before the fetch. The fetched weekly figure of 0.5 already includes it, so
    // it must not be added again.
    addFinished("p1", fetched - 2 * kHour, fetched - kHour);
    signIn({project("p1", "Alpha", std::nullopt, 1.0, 0.5)});
    ASSERT_TRUE(call("start_timer").ok());
    // 0.5 h fetched plus 29 min stays under 1 h; plus 30 min reaches it.
    tickAt(fetched + 29 * kMinute);
    EXPECT_TRUE(m_shell.payloads("limit-reached").empty());
    tickAt(fetched + 30 * kMinute);
    EXPECT_EQ(m_shell.payloads("limit-reached"), std::vector<Json>{kWeeklyLimitMessage});
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_FALSE(activity().is_tracking);
    // After the limit stop, a new start is refused with the weekly text.
    auto again = call("start_timer");
    ASSERT_FALSE(again.ok()) << "Play after the stop is refused";
    EXPECT_EQ(again.message(), kWeeklyLimitMessage);

    // A later fetch whose figure holds those 30 minutes: they are not counted a second time.
    m_clock.set(fetched + 31 * kMinute);
    // The new figure 1.0 includes the earlier 30 minutes, against a limit of 1.2.
    signIn({project("p1", "Alpha", std::nullopt, 1.2, 1.0)});
    m_shell.clear();
    ASSERT_TRUE(call("start_timer").ok());
    // Started at +31 min: at +36 the count is 1.0 h + 5 min ≈ 1.08 h, and at +43 it is 1.0 h + 12
    // min = 1.2 h, the limit.
    tickAt(fetched + 36 * kMinute);
    EXPECT_TRUE(m_shell.payloads("limit-reached").empty()) << "1.08 of 1.2 hours";
    tickAt(fetched + 43 * kMinute);
    EXPECT_EQ(m_shell.payloads("limit-reached"), std::vector<Json>{kWeeklyLimitMessage});
}

TEST_F(TimerEngineTest, WeeklyFigureOfAnEarlierWeekCountsAsNothing) {
    // Fetched on Wednesday with the week's two hours used; the next Monday that figure is last week's.
    signIn({project("p1", "Alpha", std::nullopt, 2.0, 2.0)});
    // The fetched figure equals the limit, so a start in the same week is refused.
    EXPECT_EQ(call("start_timer").message(), kWeeklyLimitMessage);
    const std::int64_t monday = utcMs(2024, 6, 17, 7, 0);  // 09:00 in Berlin
    m_clock.set(monday);
    // On Monday the old week's figure counts as zero. The start passes and the limit comes only
    // after two hours tracked this week.
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(monday + 2 * kHour - kSecond);
    EXPECT_TRUE(m_shell.payloads("limit-reached").empty());
    tickAt(monday + 2 * kHour);
    EXPECT_EQ(m_shell.payloads("limit-reached"), std::vector<Json>{kWeeklyLimitMessage});
}

TEST_F(TimerEngineTest, ProjectWithoutLimitsOrUnknownProjectStartsAndKeepsRunning) {
    // The current project id "unknown" is not in the list.
    signIn({project("p1", "A", std::nullopt, 40.0, 39.0)}, "unknown");
    ASSERT_TRUE(call("start_timer").ok()) << "a project missing from the list starts without checks";
    // Switching to p1 while running: 39 of 40 weekly hours are used, so one more second stays
    // below the limit and the session goes on under p1.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p1"}}).ok());
    tickAt(m_clock.nowMs() + kSecond);
    EXPECT_TRUE(m_shell.payloads("limit-reached").empty());
    ASSERT_EQ(activeSessions().size(), 1u);
    EXPECT_EQ(activeSessions()[0].projectId, "p1");
}

TEST_F(TimerEngineTest, ChangingTheProjectWhileRunningSwitchesTracking) {
    signIn({project("p1", "Alpha"), project("p2", "Beta"), project("p3", "Gamma", 0.0)});
    const std::int64_t start = m_clock.nowMs();
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(start + kMinute);

    m_shell.clear();
    // A change while running ends p1's row at its last heartbeat, start + 1 min, and opens an
    // active row for p2. The menu names Beta and the stop item stays enabled.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p2"}}).ok());
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_EQ(rows[0].projectId, "p1");
    EXPECT_EQ(rows[0].endTime, start + kMinute);
    EXPECT_TRUE(rows[1].isActive);
    EXPECT_EQ(rows[1].projectId, "p2");
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Beta");
    EXPECT_TRUE(m_shell.menus().back()[4].enabled);

    // The shown time is p2's own, one second, and the pass does not split.
    tickAt(start + kMinute + kSecond);
    EXPECT_EQ(lastTimeUpdate().dump(),
              R"({"time":"00:00:01","projectType":"Project","projectId":"p2","targetName":null})");
    EXPECT_EQ(sessions().size(), 2u) << "no split: the running session is the new project's";

    // A project that may not track now: the timer stops and the limit text comes back.
    m_shell.clear();
    // p3's daily limit is 0: the change is refused, the running session ends, tracking stops and
    // timer-active false is sent.
    auto refused = call("set_current_project", {{"projectId", "p3"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), kDailyLimitMessage);
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_FALSE(activity().is_tracking);
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});

    // While stopped, a change records the choice and the tray menu names it (nothing starts).
    m_shell.clear();
    // A change while stopped emits no event and starts nothing, but it rebuilds the menu once with
    // the new name.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p1"}}).ok());
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_TRUE(m_shell.events().empty());
    ASSERT_EQ(m_shell.menus().size(), 1u);
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Alpha");
}

TEST_F(TimerEngineTest, BreaksCountDownAndEndThemselves) {
    struct Case {
        const char* what;
        std::uint64_t minutes;
        std::int64_t firstTickAfter;
        const char* shown;
        bool ended;
    };
    // A break counts down from its length. Once elapsed time reaches it, the pass shows 00:00:00,
    // ends the break and sends timer-active false. After 899 s of 900 it shows 00:00:01, and a
    // three-hour gap still shows 00:00:00.
    const Case cases[] = {
        {"fifteen minutes, first second", 15, kSecond, "00:14:59", false},
        {"fifteen minutes, one second short", 15, 899 * kSecond, "00:00:01", false},
        {"fifteen minutes, over", 15, 900 * kSecond, "00:00:00", true},
        {"machine slept past the end", 15, 3 * kHour, "00:00:00", true},
        {"zero minutes ends at the first tick", 0, kSecond, "00:00:00", true},
    };
    // One sign-in serves all cases. Each case starts a work timer at the current clock and
    // switches to a break. The stop_timer at the end clears any break still running before the
    // next case.
    signIn({project("p1", "Alpha")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t start = m_clock.nowMs();
        ASSERT_TRUE(call("start_timer").ok());
        ASSERT_TRUE(activity().is_tracking);
        m_shell.clear();
        // start_break ends the running work session and leaves one active WorkBreakPolicy row with
        // the minutes. It sends timer-active true and stops activity tracking.
        ASSERT_TRUE(
            call("start_break",
                 {{"policyId", "pol-coffee"}, {"durationMinutes", c.minutes}, {"targetName", "Coffee"}})
                .ok());
        EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{true});
        EXPECT_FALSE(activity().is_tracking) << "no monitoring during a break";
        auto active = activeSessions();
        ASSERT_EQ(active.size(), 1u) << "the work session ended at the break's start";
        EXPECT_EQ(active[0].projectType, "WorkBreakPolicy");
        EXPECT_EQ(active[0].durationMinutes, static_cast<std::int64_t>(c.minutes));

        tickAt(start + c.firstTickAfter);
        EXPECT_EQ(lastTimeUpdate().dump(),
                  R"({"time":")" + std::string(c.shown) +
                      R"(","projectType":"WorkBreakPolicy","projectId":"pol-coffee",)"
                      R"("targetName":"Coffee"})");
        EXPECT_EQ(activeSessions().empty(), c.ended);
        EXPECT_EQ(m_shell.payloads("timer-active"),
                  c.ended ? (std::vector<Json>{true, false}) : std::vector<Json>{true});
        (void)call("stop_timer");
    }
    // Five breaks on one policy give a single id, and 24 hours later the list is empty.
    auto used = call("get_used_break_ids");
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(*used, Json::array({"pol-coffee"}));
    m_clock.advance(24 * kHour);
    EXPECT_EQ(*call("get_used_break_ids"), Json::array());
}

TEST_F(TimerEngineTest, BreakOverOffersToResumeTheProjectItWasTakenFrom) {
    signIn({project("p1", "Alpha"), project("p2", "Beta")});
    const std::int64_t start = m_clock.nowMs();
    ASSERT_TRUE(call("start_timer").ok());
    ASSERT_TRUE(
        call("start_break", {{"policyId", "pol-coffee"}, {"durationMinutes", 15}, {"targetName", "Coffee"}})
            .ok());
    // Picked during the break; the break was still taken from Alpha.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p2"}}).ok());
    m_shell.clear();
    // Fifteen minutes later the break ends. break-ended names p1 and Alpha, the project the break
    // was taken from, not p2 chosen during it.
    tickAt(start + 15 * kMinute);

    const Json ended{{"projectId", "p1"}, {"projectName", "Alpha"}, {"breakName", "Coffee"}};
    EXPECT_EQ(m_shell.payloads("break-ended"), std::vector<Json>{ended});
    const auto shown = m_notifier.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Break over");
    EXPECT_EQ(shown[0].body, "Coffee has ended. Resume tracking Alpha?");
    ASSERT_EQ(shown[0].actions.size(), 1u);
    EXPECT_EQ(shown[0].actions[0].id, "resume");
    EXPECT_EQ(shown[0].actions[0].label, "Resume");
    EXPECT_TRUE(activeSessions().empty()) << "nothing starts by itself";

    m_shell.clear();
    // Choosing the notification's resume action switches the current project back to p1
    // (project-changed), starts a Project session and resumes tracking.
    m_notifier.choose(m_notifier.notifications().size() - 1, "resume");
    EXPECT_EQ(m_shell.payloads("project-changed"), std::vector<Json>{"p1"});
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{true});
    ASSERT_EQ(activeSessions().size(), 1u);
    EXPECT_EQ(activeSessions()[0].projectId, "p1");
    EXPECT_EQ(activeSessions()[0].projectType, "Project");
    EXPECT_TRUE(activity().is_tracking);
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Alpha");

    // Answered late, while a timer runs already: nothing changes.
    m_shell.clear();
    // A second answer while a session runs changes nothing and emits nothing.
    m_notifier.choose(m_notifier.notifications().size() - 1, "resume");
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_EQ(activeSessions().size(), 1u);
}

TEST_F(TimerEngineTest, BreakStoppedEarlyAnnouncesNothingAndAResumeRefusalIsShown) {
    signIn({project("p1", "Alpha", 0.0)}, "p1");
    // Alpha's daily limit of 0 refuses it, so the break starts from a stopped timer on Alpha.
    ASSERT_TRUE(
        call("start_break", {{"policyId", "pol-a"}, {"durationMinutes", 5}, {"targetName", "A"}}).ok());
    // One minute into the 5-minute break it is stopped. A pass well past its end then announces
    // nothing.
    tickAt(m_clock.nowMs() + kMinute);
    ASSERT_TRUE(call("stop_timer").ok());
    tickAt(m_clock.nowMs() + 10 * kMinute);
    EXPECT_TRUE(m_notifier.notifications().empty());
    EXPECT_TRUE(m_shell.payloads("break-ended").empty());

    // A zero-minute break ends at the next pass and notifies. Resuming p1 from it hits the daily
    // limit of 0 and sends limit-reached instead of starting.
    ASSERT_TRUE(
        call("start_break", {{"policyId", "pol-b"}, {"durationMinutes", 0}, {"targetName", "B"}}).ok());
    tickAt(m_clock.nowMs() + kSecond);
    ASSERT_EQ(m_notifier.notifications().size(), 1u);
    m_shell.clear();
    m_notifier.choose(m_notifier.notifications().size() - 1, "resume");
    EXPECT_EQ(m_shell.payloads("limit-reached"), std::vector<Json>{kDailyLimitMessage});
    EXPECT_TRUE(activeSessions().empty());
    // Called directly, resume_after_break gets the same refusal. The usage below counts pol-a as
    // 60 s, from start to stop, and pol-b as 1 s, from start to its ending pass.
    auto refused = call("resume_after_break", {{"projectId", "p1"}});
    EXPECT_EQ(refused.message(), kDailyLimitMessage);

    // The break dialog's account of the day: each break with the time it lasted.
    EXPECT_EQ(*call("get_break_usage"), (Json::array({Json{{"policyId", "pol-a"}, {"seconds", 60}},
                                                      Json{{"policyId", "pol-b"}, {"seconds", 1}}})));
}

TEST_F(TimerEngineTest, BreakWithoutUserChangesNothing) {
    // With nobody signed in, start_break still returns ok but writes no row and emits nothing.
    ASSERT_TRUE(call("start_break", {{"policyId", "b"}, {"durationMinutes", 5}, {"targetName", "B"}}).ok());
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(m_shell.events().empty());
}

TEST_F(TimerEngineTest, LoopTicksOnItsOwnThreadUntilTheEngineGoes) {
    signIn({project("p1", "Alpha")});
    engine().startLoop();
    // startLoop ticks on another thread, so the test polls up to 50 × 100 ms = 5 s for the first
    // time-update.
    for (int i = 0; i < 50 && m_shell.payloads("time-update").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(m_shell.payloads("time-update").empty());
}

}  // namespace
}  // namespace kelvora::core
