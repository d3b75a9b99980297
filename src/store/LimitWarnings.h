#pragma once

#include <cstdint>
#include <string_view>

#include "common/Result.h"
#include "store/Database.h"

/// Which warnings before a project's hour limit were shown, so each is shown once per day or week,
/// also across restarts. A warning is keyed by the project, the kind of limit ("day" or "week"),
/// the start of that day or week (epoch ms of local midnight or of Monday's) and the share reached
/// (80 or 100 per cent). Rows of earlier weeks are dropped as new ones come; a sign-out drops them
/// all. Nothing of this is ever sent anywhere.
namespace kelvora::store {

using common::Result;

/// Records the warning as shown. True when this call recorded it; false when it was recorded
/// before (by this process or an earlier one), so it must not be shown again. Rows of periods that
/// started before `keepSinceMs` are removed in the same step.
Result<bool> claim_limit_warning(Connection& c, std::string_view projectId, std::string_view kind,
                                 std::int64_t periodStartMs, int percent, std::int64_t keepSinceMs);

}  // namespace kelvora::store
