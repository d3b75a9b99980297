#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Local calendar arithmetic in the system time zone (the TZ environment variable, else the system
/// setting). Thread-safe: uses the reentrant C library calls only.
namespace kelvora::common {

struct LocalDateHour {
    int year = 0;
    int month = 0;  ///< 1..12
    int day = 0;    ///< 1..31
    int hour = 0;   ///< 0..23
    bool sameDate(const LocalDateHour& o) const { return year == o.year && month == o.month && day == o.day; }
    bool operator==(const LocalDateHour&) const = default;
};

/// Local date and hour of an instant (epoch ms), with the offset in force at that instant.
/// Empty when the instant cannot be represented as a local date.
std::optional<LocalDateHour> localDateHour(std::int64_t epochMs);

/// The instant (epoch ms) at which the local calendar day containing `epochMs` began. When local
/// midnight does not exist that day (a daylight-saving jump at midnight) it is the earliest valid
/// instant of that date; when it occurs twice, the earlier one.
std::int64_t localMidnightMs(std::int64_t epochMs);

/// The instant (epoch ms) at which the local week containing `epochMs` began: local midnight of its
/// Monday (as localMidnightMs defines midnight).
std::int64_t localWeekStartMs(std::int64_t epochMs);

/// "HH:MM:SS" of a count of seconds; hours may exceed two digits.
std::string formatDuration(std::int64_t seconds);

}  // namespace kelvora::common
