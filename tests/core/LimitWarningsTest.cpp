#include "core/LimitWarnings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

class LimitWarningsTest : public EngineFixture {
protected:
    /// The titles of the notifications shown since the last call.
    std::vector<std::string> newTitles(platform::RecordingNotifier& notifier) {
        std::vector<std::string> titles;
        const auto all = notifier.notifications();
        for (std::size_t i = m_seen[&notifier]; i < all.size(); ++i) {
            titles.push_back(all[i].title);
        }
        m_seen[&notifier] = all.size();
        return titles;
    }

    std::map<const platform::RecordingNotifier*, std::size_t> m_seen;
};

using Titles = std::vector<std::string>;

// Tracking towards a limit: the 80 % warning once (with the time left), the 100 % one once (when
// the timer stops), and a restart in between shows neither again.
TEST_F(LimitWarningsTest, EightyAndHundredPercentOnceEachAcrossARestart) {
    struct Case {
        const char* what;
        store::Project project;
        std::int64_t finishedToday;  ///< seconds tracked before the start, this morning
        std::int64_t at80;           ///< ms after the start when 80 % is reached
        std::int64_t at100;          ///< ms after the start when 100 % is reached
        const char* title80;
        const char* body80;
        const char* title100;
        const char* body100;
    };
    const Case cases[] = {
        {"daily 1 h, 47 min done", project("p1", "Alpha", 1.0), 47 * 60, 1 * kMinute, 13 * kMinute,
         "80% of today's limit for Alpha", "12 min left. The timer stops at the limit.",
         "100% of today's limit for Alpha",
         "No time left: the timer has stopped. The limit resets tomorrow."},
        {"weekly 10 h, 7.9 h counted at the fetch", project("p1", "Alpha", std::nullopt, 10.0, 7.9), 0,
         6 * kMinute, 126 * kMinute, "80% of this week's limit for Alpha",
         "2 h 0 min left. The timer stops at the limit.", "100% of this week's limit for Alpha",
         "No time left: the timer has stopped. The limit resets next week."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto conn = db();
            conn.db().exec("DELETE FROM sessions; DELETE FROM limit_warnings");
        }
        const std::int64_t start = utcMs(2024, 6, 12, 8, 0);  // Wednesday 10:00 in Berlin
        m_clock.set(start);
        signIn({c.project});
        if (c.finishedToday > 0) {
            addFinished("p1", start - 2 * kHour, start - 2 * kHour + c.finishedToday * kSecond);
        }
        (void)newTitles(m_notifier);
        ASSERT_TRUE(call("start_timer").ok());

        tickAt(start + c.at80 - kSecond);
        EXPECT_EQ(newTitles(m_notifier), Titles{}) << "just under 80 %";
        tickAt(start + c.at80);
        ASSERT_EQ(newTitles(m_notifier), Titles{c.title80});
        const Notification warning = m_notifier.notifications().back();
        EXPECT_EQ(warning.body, c.body80);
        EXPECT_EQ(warning.tag, "limit-warning");
        ASSERT_EQ(warning.actions.size(), 1u);
        EXPECT_EQ(warning.actions[0].id, "show");
        tickAt(start + c.at80 + kSecond);
        EXPECT_EQ(newTitles(m_notifier), Titles{}) << "once per day or week";

        {
            // The process starts again on the same file; the session still runs there.
            auto restarted = platform::makeFakePlatform(start + c.at80 + 2 * kSecond);
            App again{{restarted->shell, restarted->clock, restarted->credentials, restarted->permissions,
                       restarted->opener, restarted->icons, m_input, restarted->notifier},
                      config::defaultSettings()};
            again.state().setDbPath(m_dir / "auth_v2.db");
            again.engine().tick();
            EXPECT_EQ(newTitles(restarted->notifier), Titles{}) << "not again after a restart";
            restarted->clock.set(start + c.at100 - kSecond);
            again.engine().tick();
            EXPECT_EQ(newTitles(restarted->notifier), Titles{}) << "just under 100 %";
            restarted->clock.set(start + c.at100);
            again.engine().tick();
            ASSERT_EQ(newTitles(restarted->notifier), Titles{c.title100});
            EXPECT_EQ(restarted->notifier.notifications().back().body, c.body100);
            EXPECT_TRUE(activeSessions().empty()) << "the limit stopped the timer";
        }
        // The day (or week) has had both: a new start the same day is refused and warns no more.
        m_clock.set(start + c.at100 + kMinute);
        EXPECT_FALSE(call("start_timer").ok());
        tickAt(start + c.at100 + 2 * kMinute);
        EXPECT_EQ(newTitles(m_notifier), Titles{});
    }
}

// A limit passed in one step (the project's figure arrived above it): only the 100 % warning.
TEST_F(LimitWarningsTest, ALimitPassedInOneStepWarnsOnlyAtTheFullShare) {
    const std::int64_t start = m_clock.nowMs();
    signIn({project("p1", "Alpha", 1.0)});
    addFinished("p1", start - 2 * kHour, start - 2 * kHour + 59 * kMinute + 59 * kSecond);
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(start + kSecond);
    EXPECT_EQ(newTitles(m_notifier), Titles{"100% of today's limit for Alpha"});
    EXPECT_EQ(m_notifier.notifications().back().tag, "timer") << "the stop's own notice takes its place";
}

// Without a limit nothing is ever shown, whatever is tracked; the next day starts afresh.
TEST_F(LimitWarningsTest, NothingWithoutALimitAndANewDayWarnsAgain) {
    const std::int64_t start = m_clock.nowMs();
    signIn({project("p1", "Free"), project("p2", "Daily", 0.5)});
    ASSERT_TRUE(call("start_timer").ok());
    for (std::int64_t t = start; t <= start + 3 * kHour; t += 10 * kMinute) {
        tickAt(t);
    }
    EXPECT_EQ(newTitles(m_notifier), Titles{});

    // Half an hour a day: 80 % on Wednesday, and again on Thursday.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p2"}}).ok());
    const std::int64_t wednesday = m_clock.nowMs();
    tickAt(wednesday + 24 * kMinute);
    EXPECT_EQ(newTitles(m_notifier), Titles{"80% of today's limit for Daily"});
    ASSERT_TRUE(call("stop_timer").ok());
    const std::int64_t thursday = utcMs(2024, 6, 13, 7, 0);
    m_clock.set(thursday);
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(thursday + 24 * kMinute);
    EXPECT_EQ(newTitles(m_notifier), Titles{"80% of today's limit for Daily"});
}

TEST(TimeLeftTextTest, ReadsAsAPersonSaysIt) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "less than a minute"},          {59, "less than a minute"}, {60, "1 min"},
        {45 * 60 + 59, "45 min"},           {3600, "1 h 0 min"},        {4320, "1 h 12 min"},
        {30 * 3600 + 5 * 60, "30 h 5 min"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(timeLeftText(seconds), text) << seconds;
    }
}

}  // namespace
}  // namespace kelvora::core
