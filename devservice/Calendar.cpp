/*
 * Local midnights and Monday starts, as epoch milliseconds. A fixed offset is handled by day
 * arithmetic; the process time zone goes through localtime_r and mktime.
 */
#include "devservice/Calendar.h"

#include <ctime>

namespace kelvora::devservice {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Rounds toward negative infinity, unlike `/`. For example, floorDiv(-1, 1000) is -1, so times
    // before the epoch fall into the previous second or day.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int64_t Calendar::startOfDay(std::int64_t epochMs) const {
    return localMidnight(epochMs, 0, false);
}

std::int64_t Calendar::startOfNextDay(std::int64_t epochMs) const {
    return localMidnight(epochMs, 1, false);
}

std::int64_t Calendar::startOfWeek(std::int64_t epochMs) const {
    return localMidnight(epochMs, 0, true);
}

std::int64_t Calendar::localMidnight(std::int64_t epochMs, int dayShift, bool toMonday) const {
    if (m_offsetMinutes) {
        const std::int64_t offsetMs = std::int64_t{*m_offsetMinutes} * 60'000;
        std::int64_t day = floorDiv(epochMs + offsetMs, kDayMs);
        if (toMonday) {
            // Day 0 (1970-01-01) was a Thursday, three days after a Monday.
            day -= (day + 3 - floorDiv(day + 3, 7) * 7);
        }
        return (day + dayShift) * kDayMs - offsetMs;
    }
    const auto seconds = static_cast<std::time_t>(floorDiv(epochMs, 1000));
    std::tm local{};
    localtime_r(&seconds, &local);
    if (toMonday) {
        // tm_wday counts from Sunday = 0, so (wday + 6) % 7 gives days since Monday; Sunday goes
        // back 6 days.
        local.tm_mday -= (local.tm_wday + 6) % 7;
    }
    local.tm_mday += dayShift;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // mktime normalizes out-of-range days such as tm_mday = 0 or 32. A tm_isdst of -1 lets it pick
    // the daylight-saving state in force at that midnight.
    local.tm_isdst = -1;
    return std::int64_t{mktime(&local)} * 1000;
}

}  // namespace kelvora::devservice
