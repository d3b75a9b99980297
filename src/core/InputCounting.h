#pragma once

#include "core/Vocabulary.h"

#include <cstdint>
#include <optional>

#include "core/InputActivity.h"
#include "ports/InputSource.h"

namespace kelvora::core {

/// Seconds without input after which the next input reports an idle gap.
inline constexpr std::uint64_t kIdleGapSeconds = 300;
/// Pointer travel (|dx| + |dy| of one motion event, which input sources gather over about 16 ms) from
/// which a motion counts as a mouse action, so the count follows real pointer travel rather than every
/// tiny motion event, alike for mice reporting 125 and 1000 times a second.
inline constexpr std::uint64_t kMouseTravelThreshold = 20;

/// Applies one input event to the shared counters; `nowSeconds` is the wall clock in whole seconds
/// since the epoch and `sinceBootMs` the boot clock (Clock::sinceBootMs). While no work timer runs
/// (is_tracking false) nothing changes. Otherwise the last input time becomes now, the event is
/// counted by its type, and the idle gap in whole seconds, measured on the boot clock, is returned
/// when it is at least kIdleGapSeconds. The event that ends a gap is counted before the gap is
/// reported.
///
/// Lock-free and allocation-free: runs on the input listener thread for every event.
std::optional<std::uint64_t> onInputEvent(InputActivity& activity, const InputEvent& event,
                                          std::uint64_t nowSeconds, std::int64_t sinceBootMs);

}  // namespace kelvora::core
