/*
 * Checks Calendar's day and week boundaries in epoch milliseconds, first for fixed UTC offsets and
 * then for the process time zone across a daylight-saving change. Weeks start on Monday at local
 * midnight.
 */
#include "devservice/Calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/ScopedTimeZone.h"

namespace kelvora::devservice {
namespace {

// 2024-05-15 (a Wednesday) 10:00:00 UTC.
constexpr std::int64_t kWednesday10Utc = 1'715'767'200'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

TEST(CalendarTest, FixedOffsetDayAndWeekBoundaries) {
    // UTC midnight of that Wednesday, the base from which every expected boundary below is
    // written.
    const std::int64_t wednesdayMidnightUtc = kWednesday10Utc - 10 * kHourMs;
    struct Case {
        const char* name;
        int offsetMinutes;
        std::int64_t at;
        std::int64_t day;
        std::int64_t week;
    };
    // At offset -660, 10:00 UTC is 23:00 on Tuesday local time, so the local day began at 11:00
    // UTC on Tuesday (midnight minus 24 h plus 11 h), and the week began at 11:00 UTC on Monday.
    // For the last case, -1 h falls on 31 December 1969, a Wednesday, so the day starts at -24 h
    // and the week three days before the epoch: boundaries round down, not toward zero.
    const Case cases[] = {
        {"utc", 0, kWednesday10Utc, wednesdayMidnightUtc, wednesdayMidnightUtc - 2 * kDayMs},
        {"east, same date", 120, kWednesday10Utc, wednesdayMidnightUtc - 2 * kHourMs,
         wednesdayMidnightUtc - 2 * kDayMs - 2 * kHourMs},
        {"west, previous date", -660, kWednesday10Utc, wednesdayMidnightUtc - kDayMs + 11 * kHourMs,
         wednesdayMidnightUtc - 2 * kDayMs + 11 * kHourMs},
        {"exactly monday midnight", 0, wednesdayMidnightUtc - 2 * kDayMs, wednesdayMidnightUtc - 2 * kDayMs,
         wednesdayMidnightUtc - 2 * kDayMs},
        {"sunday belongs to the week before", 0, wednesdayMidnightUtc - 3 * kDayMs + kHourMs,
         wednesdayMidnightUtc - 3 * kDayMs, wednesdayMidnightUtc - 9 * kDayMs},
        {"before the epoch", 0, -kHourMs, -kDayMs, -3 * kDayMs},
    };
    for (const Case& c : cases) {
        const Calendar calendar(c.offsetMinutes);
        EXPECT_EQ(calendar.startOfDay(c.at), c.day) << c.name;
        // With a fixed offset every day is 24 h long, so the next day always starts exactly one
        // kDayMs later.
        EXPECT_EQ(calendar.startOfNextDay(c.at), c.day + kDayMs) << c.name;
        EXPECT_EQ(calendar.startOfWeek(c.at), c.week) << c.name;
    }
}

using ProcessTimeZone = test::ScopedTimeZone;

TEST(CalendarTest, ProcessTimeZoneFollowsDaylightSavingChanges) {
    // The process time zone is changed only while this object lives; the default-constructed
    // Calendar follows it.
    const ProcessTimeZone berlin("Europe/Berlin");
    const Calendar calendar;
    // 2024-03-31 is the spring-forward Sunday: it starts at 00:00 CET (23:00 UTC the day before)
    // and lasts 23 hours.
    const std::int64_t march31Noon = 1'711'886'400'000;   // 2024-03-31 12:00 UTC
    const std::int64_t march31Start = 1'711'839'600'000;  // 2024-03-30 23:00 UTC
    EXPECT_EQ(calendar.startOfDay(march31Noon), march31Start);
    EXPECT_EQ(calendar.startOfNextDay(march31Noon), march31Start + 23 * kHourMs);
    // That week began on Monday 25 March, still in winter time, so it lies exactly six 24-hour
    // days earlier.
    EXPECT_EQ(calendar.startOfWeek(march31Noon), march31Start - 6 * kDayMs);
    // The Monday after is already summer time: midnight is 22:00 UTC.
    EXPECT_EQ(calendar.startOfWeek(march31Start + 23 * kHourMs + kHourMs), march31Start + 23 * kHourMs);
}

}  // namespace
}  // namespace kelvora::devservice
