#pragma once

#include "core/Vocabulary.h"

#include <cstdint>
#include <string>

#include "common/Result.h"

namespace kelvora::core {

class App;

/// Starts a break of the project's work-break policy: every active session ends (work or an earlier
/// break), a break session ("WorkBreakPolicy", the policy id as project, the planned minutes and the
/// break's name) starts, the tray is rebuilt, monitoring stops (is_tracking false) and "timer-active"
/// true is emitted. The tick counts it down and ends it. Without a signed-in user it does nothing.
/// Returns the text of the first failing database step; nothing after it happens.
Result<void> start_break(App& app, const std::string& policyId, std::uint64_t durationMinutes,
                         const std::string& targetName);

}  // namespace kelvora::core
