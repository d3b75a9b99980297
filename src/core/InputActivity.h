#pragma once

#include "core/Vocabulary.h"

#include <atomic>
#include <cstdint>

namespace kelvora::core {

/// The input counters and tracking flags, one per process, shared by reference count between the
/// application state, the input listener, the timer engine and the monitoring loops. Lock-free:
/// every field is an atomic.
struct InputActivity {
    InputActivity(std::uint64_t nowSeconds, std::int64_t sinceBootMs)
        : last_input_at(nowSeconds), last_input_boot_ms(sinceBootMs) {}

    /// Readies the record for a new work session: the last input is now, both counters are 0, and
    /// only then is tracking switched on. An event that sees tracking on therefore never measures its
    /// gap from the last input of an earlier session.
    void startTracking(std::uint64_t nowSeconds, std::int64_t sinceBootMs) {
        last_input_at.store(nowSeconds);
        last_input_boot_ms.store(sinceBootMs);
        keyboard_events.store(0);
        mouse_events.store(0);
        is_tracking.store(true);
    }

    /// Whole seconds since the epoch of the latest input seen while tracking.
    std::atomic<std::uint64_t> last_input_at;
    /// The same instant on the boot clock (Clock::sinceBootMs), from which idle gaps are measured, so
    /// that a wall clock correction is never taken for idleness while sleep still is.
    std::atomic<std::int64_t> last_input_boot_ms;
    /// Key presses counted for the running session.
    std::atomic<std::uint64_t> keyboard_events{0};
    /// Mouse actions counted for the running session.
    std::atomic<std::uint64_t> mouse_events{0};
    /// True while a work timer runs.
    std::atomic<bool> is_tracking{false};
    /// True while a screenshot loop thread exists.
    std::atomic<bool> capture_loop_running{false};
    /// True while an activity loop thread exists.
    std::atomic<bool> activity_loop_running{false};
};

}  // namespace kelvora::core
