#include "common/LocalTime.h"

#include <ctime>
#include <limits>

namespace kelvora::common {
namespace {

bool toLocal(std::int64_t epochSeconds, std::tm& out) {
    if (epochSeconds < std::numeric_limits<std::time_t>::min() ||
        epochSeconds > std::numeric_limits<std::time_t>::max()) {
        return false;
    }
    std::time_t t = static_cast<std::time_t>(epochSeconds);
    return localtime_r(&t, &out) != nullptr;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

/// The local date and the offset in force at an instant: two instants alike in these have the same
/// midnight and week start (under the same zone rules).
struct DayKey {
    int year = 0;
    int yday = -1;
    long offset = 0;
    int isdst = -1;
    bool operator==(const DayKey&) const = default;
    static DayKey of(const std::tm& tm) { return {tm.tm_year, tm.tm_yday, tm.tm_gmtoff, tm.tm_isdst}; }
};

/// The last answer of each function on this thread: the timer asks several times a second for
/// the same day, and mktime (which reads the zone's rules again each time) is what costs.
struct DayMemo {
    DayKey key;
    std::int64_t value = 0;
};
thread_local DayMemo t_midnight;
thread_local DayMemo t_weekStart;

std::int64_t computeMidnightMs(std::int64_t epochMs, const std::tm& today);

}  // namespace

std::optional<LocalDateHour> localDateHour(std::int64_t epochMs) {
    std::tm tm{};
    if (!toLocal(floorDiv(epochMs, 1000), tm)) {
        return std::nullopt;
    }
    return LocalDateHour{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour};
}

std::int64_t localMidnightMs(std::int64_t epochMs) {
    std::tm today{};
    if (!toLocal(floorDiv(epochMs, 1000), today)) {
        return epochMs;
    }
    const DayKey key = DayKey::of(today);
    if (t_midnight.key == key) {
        return t_midnight.value;
    }
    const std::int64_t midnight = computeMidnightMs(epochMs, today);
    t_midnight = {key, midnight};
    return midnight;
}

namespace {

std::int64_t computeMidnightMs(std::int64_t epochMs, const std::tm& today) {
    // Try midnight under both daylight-saving assumptions and keep the earliest instant that really
    // is 00:00 of this date; mktime alone may pick either reading of an ambiguous time.
    std::optional<std::int64_t> best;
    for (int isdst : {0, 1}) {
        std::tm candidate{};
        candidate.tm_year = today.tm_year;
        candidate.tm_mon = today.tm_mon;
        candidate.tm_mday = today.tm_mday;
        candidate.tm_isdst = isdst;
        std::time_t t = mktime(&candidate);
        if (t == static_cast<std::time_t>(-1)) {
            continue;
        }
        std::tm back{};
        if (!localtime_r(&t, &back)) {
            continue;
        }
        if (back.tm_year == today.tm_year && back.tm_yday == today.tm_yday && back.tm_hour == 0 &&
            back.tm_min == 0 && back.tm_sec == 0) {
            if (!best || t < *best) {
                best = t;
            }
        }
    }
    if (!best) {
        // Midnight was skipped: the day starts at the first instant that carries this date.
        std::tm candidate{};
        candidate.tm_year = today.tm_year;
        candidate.tm_mon = today.tm_mon;
        candidate.tm_mday = today.tm_mday;
        candidate.tm_isdst = -1;
        std::time_t t = mktime(&candidate);
        if (t == static_cast<std::time_t>(-1)) {
            return epochMs;
        }
        // mktime normalises a skipped time forwards by the jump; step back to the first second
        // that still belongs to this date.
        std::int64_t lo = static_cast<std::int64_t>(t) - 3 * 3600;
        std::int64_t hi = t;
        while (lo + 1 < hi) {
            std::int64_t mid = lo + (hi - lo) / 2;
            std::tm m{};
            if (toLocal(mid, m) && m.tm_year == today.tm_year && m.tm_yday == today.tm_yday) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        best = hi;
    }
    return *best * 1000;
}

}  // namespace

std::string formatDuration(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    std::int64_t h = seconds / 3600;
    std::int64_t m = (seconds % 3600) / 60;
    std::int64_t s = seconds % 60;
    auto two = [](std::int64_t v) {
        std::string t = std::to_string(v);
        return t.size() < 2 ? "0" + t : t;
    };
    return two(h) + ":" + two(m) + ":" + two(s);
}

std::int64_t localWeekStartMs(std::int64_t epochMs) {
    std::tm today{};
    if (!toLocal(floorDiv(epochMs, 1000), today)) {
        return epochMs;
    }
    const DayKey key = DayKey::of(today);
    if (t_weekStart.key == key) {
        return t_weekStart.value;
    }
    // Back one local day at a time (days may be 23 or 25 hours long) to Monday's midnight.
    const int daysSinceMonday = (today.tm_wday + 6) % 7;
    std::int64_t start = localMidnightMs(epochMs);
    for (int i = 0; i < daysSinceMonday; ++i) {
        start = localMidnightMs(start - 1);
    }
    t_weekStart = {key, start};
    return start;
}

}  // namespace kelvora::common
