#pragma once

#include "core/Vocabulary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/Database.h"
#include "store/Records.h"

namespace kelvora::core {

/// How much of its limits a project has used: today's seconds, and this week's hours (read only for
/// a project with a weekly limit).
struct LimitUse {
    std::int64_t todaySeconds = 0;
    std::optional<double> weekHours;
};

/// The limit message for `use` of `project`: the daily limit first, then the weekly one; none when
/// neither is reached (or the week's hours are not known).
std::optional<std::string> limitReachedText(const store::Project& project, const LimitUse& use);

/// Time left before a limit, as a person reads it: "1 h 12 min", "45 min", "less than a minute".
std::string timeLeftText(std::int64_t seconds);

/// The desktop's warnings while a project with an hour limit is tracked: when today's time reaches
/// 80 % and then 100 % of its daily limit, and when this week's reaches 80 % and 100 % of its weekly
/// limit. Each is shown once per project, day (or week) and share: what was shown is recorded in the
/// store before it is shown, so a restart does not show it again. The records read are remembered
/// here, so a tick above a share asks the store only once. Guarded by the engine lock.
class LimitWarnings {
public:
    /// The warnings due now for `project`, with `use` read at `nowMs`; each is recorded as shown.
    /// A failing store step leaves that warning for a later pass.
    std::vector<Notification> due(store::Connection& conn, const store::Project& project, const LimitUse& use,
                                  std::int64_t nowMs);

private:
    struct Shown {
        std::string projectId;
        bool weekly = false;
        std::int64_t periodStartMs = 0;
        int percent = 0;
    };
    /// Records (once) and tells whether the warning is still to be shown.
    bool claim(store::Connection& conn, const std::string& projectId, bool weekly, std::int64_t periodStartMs,
               int percent, std::int64_t keepSinceMs);

    std::vector<Shown> m_known;
};

}  // namespace kelvora::core
