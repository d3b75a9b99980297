/*
 * Checks the local-calendar helpers against POSIX TZ rules that ZoneGuard installs for the length
 * of each test. localMidnightMs and localWeekStartMs map an epoch-millisecond instant to the start
 * of its local day or Monday-based week, localDateHour splits an instant into local date and hour,
 * and formatDuration renders a second count as zero-padded hours, minutes and seconds. The case
 * tables sit around clock changes, where a local day lasts 23 or 25 hours.
 */
#include "common/LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/ScopedTimeZone.h"

namespace kelvora::common {
namespace {

using ZoneGuard = test::ScopedTimeZone;

TEST(LocalTimeTest, MidnightFollowsTheZoneIncludingSkippedAndRepeatedMidnights) {
    // UTC-3, summer time UTC-2 from the first Saturday of September at 24:00 (midnight is skipped)
    // to the first Sunday of April at 01:00 (the hour after midnight repeats).
    ZoneGuard zone("AAA3BBB,M9.1.6/24,M4.1.0/1");
    struct Case {
        const char* what;
        std::int64_t instant;
        std::int64_t midnight;
    };
    // Each instant lies 12 hours after its midnight, except in the repeated case, which is 13
    // hours: the earlier midnight is 02:00 UTC at UTC-2, local noon is 15:00 UTC at UTC-3, and the
    // hour after midnight is counted twice. In the skipped case the date begins at the local 01:00
    // the clocks jump to.
    const Case cases[] = {
        {"ordinary day", 1778425200000, 1778382000000},             // 2026-05-10 12:00 local
        {"last second of that day", 1778468399000, 1778382000000},  // 23:59:59 local
        {"midnight repeated: the earlier one", 1775401200000, 1775354400000},
        {"midnight skipped: first instant of the date", 1788706800000, 1788663600000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localMidnightMs(c.instant), c.midnight) << c.what;
    }
}

TEST(LocalTimeTest, WeekStartsAtMondaysLocalMidnightAcrossDaylightSaving) {
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Builds epoch milliseconds from a 2024 UTC wall time with timegm, so the expected values do
    // not depend on the zone under test.
    auto utc = [](int month, int day, int hour, int minute = 0, int second = 0) {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        return static_cast<std::int64_t>(timegm(&tm)) * 1000;
    };
    struct Case {
        const char* what;
        std::int64_t instant;
        std::int64_t weekStart;
    };
    // Under CEST a local midnight is 22:00 UTC the day before, under CET 23:00. The last case's
    // week runs from Monday 25 March 00:00 CET and holds the skipped hour.
    const Case cases[] = {
        {"Wednesday", utc(6, 12, 8), utc(6, 9, 22)},               // Monday 10 June 00:00 CEST
        {"Monday's first instant", utc(6, 9, 22), utc(6, 9, 22)},  // is its own week's start
        {"Sunday's last second", utc(6, 16, 21, 59, 59), utc(6, 9, 22)},
        {"Sunday after the clocks went forward", utc(3, 31, 10), utc(3, 24, 23)},  // Monday 00:00 CET
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localWeekStartMs(c.instant), c.weekStart) << c.what;
    }
}

TEST(LocalTimeTest, DateAndHourUseTheOffsetInForceAtTheInstant) {
    ZoneGuard zone("AAA3BBB,M9.1.6/24,M4.1.0/1");
    // 2026-09-06 02:59:59Z is Saturday 23:59:59 standard time; one second later it is Sunday 01:00.
    auto before = localDateHour(1788663599000);
    auto after = localDateHour(1788663600000);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before, (LocalDateHour{2026, 9, 5, 23}));
    EXPECT_EQ(*after, (LocalDateHour{2026, 9, 6, 1}));
    EXPECT_FALSE(before->sameDate(*after));
}

TEST(LocalTimeTest, DurationText) {
    // 360000 seconds is 100 hours: the hour field does not wrap at 24 and grows past two digits. A
    // negative count prints as zero.
    const std::pair<std::int64_t, const char*> cases[] = {{0, "00:00:00"},       {59, "00:00:59"},
                                                          {3599, "00:59:59"},    {3661, "01:01:01"},
                                                          {360000, "100:00:00"}, {-5, "00:00:00"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(formatDuration(seconds), text) << seconds;
    }
}

}  // namespace
}  // namespace kelvora::common
