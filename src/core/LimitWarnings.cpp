#include "core/LimitWarnings.h"

#include <algorithm>
#include <cmath>

#include "common/Log.h"
#include "core/TimerEngine.h"
#include "store/LimitWarnings.h"

namespace kelvora::core {
namespace {

constexpr int kShares[] = {100, 80};

/// The largest share of kShares that `used` has reached of `limit` (hours), or 0.
int shareReached(double used, double limit) {
    for (const int percent : kShares) {
        if (limit <= 0.0 || used >= limit * percent / 100.0) {
            return percent;
        }
    }
    return 0;
}

}  // namespace

std::optional<std::string> limitReachedText(const store::Project& project, const LimitUse& use) {
    if (project.dailyLimitHours &&
        static_cast<double>(use.todaySeconds) / 3600.0 >= *project.dailyLimitHours) {
        return std::string(kDailyLimitMessage);
    }
    if (project.weeklyLimitHours && use.weekHours && *use.weekHours >= *project.weeklyLimitHours) {
        return std::string(kWeeklyLimitMessage);
    }
    return std::nullopt;
}

std::string timeLeftText(std::int64_t seconds) {
    if (seconds < 60) {
        return "less than a minute";
    }
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds % 3600 / 60;
    if (hours == 0) {
        return std::to_string(minutes) + " min";
    }
    return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
}

bool LimitWarnings::claim(store::Connection& conn, const std::string& projectId, bool weekly,
                          std::int64_t periodStartMs, int percent, std::int64_t keepSinceMs) {
    const auto known = std::find_if(m_known.begin(), m_known.end(), [&](const Shown& s) {
        return s.percent == percent && s.weekly == weekly && s.periodStartMs == periodStartMs &&
               s.projectId == projectId;
    });
    if (known != m_known.end()) {
        return false;
    }
    auto recorded = store::claim_limit_warning(conn, projectId, weekly ? "week" : "day", periodStartMs,
                                               percent, keepSinceMs);
    if (!recorded) {
        log::error("Engine: cannot record a limit warning: " + recorded.message());
        return false;
    }
    std::erase_if(m_known, [&](const Shown& s) { return s.periodStartMs < keepSinceMs; });
    m_known.push_back({projectId, weekly, periodStartMs, percent});
    return *recorded;
}

std::vector<Notification> LimitWarnings::due(store::Connection& conn, const store::Project& project,
                                             const LimitUse& use, std::int64_t nowMs) {
    std::vector<Notification> out;
    const std::int64_t weekStart = localWeekStartMs(nowMs);
    auto check = [&](bool weekly, double usedHours, double limitHours) {
        const int percent = shareReached(usedHours, limitHours);
        if (percent == 0) {
            return;
        }
        const std::int64_t periodStart = weekly ? weekStart : localMidnightMs(nowMs);
        // A lower share not shown yet (the limit was passed in one step) is not shown any more.
        for (const int share : kShares) {
            if (share <= percent && !claim(conn, project.id, weekly, periodStart, share, weekStart)) {
                if (share == percent) {
                    return;
                }
            }
        }
        const char* period = weekly ? "this week's" : "today's";
        Notification note;
        note.title = std::to_string(percent) + "% of " + period + " limit for " + project.name;
        if (percent >= 100) {
            note.body = std::string("No time left: the timer has stopped. The limit resets ") +
                        (weekly ? "next week." : "tomorrow.");
            // The "Timer stopped" notice of the same moment replaces it instead of joining it.
            note.tag = "timer";
        } else {
            const double leftHours = std::max(0.0, limitHours - usedHours);
            note.body =
                timeLeftText(std::llround(leftHours * 3600.0)) + " left. The timer stops at the limit.";
            note.tag = "limit-warning";
        }
        out.push_back(std::move(note));
    };
    if (project.dailyLimitHours) {
        check(false, static_cast<double>(use.todaySeconds) / 3600.0, *project.dailyLimitHours);
    }
    if (project.weeklyLimitHours && use.weekHours) {
        check(true, *use.weekHours, *project.weeklyLimitHours);
    }
    return out;
}

}  // namespace kelvora::core
