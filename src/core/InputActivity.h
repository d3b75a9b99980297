#pragma once

#include "core/Vocabulary.h"

#include <atomic>
#include <cstdint>

namespace kelvora::core {

/// The input counters and tracking flags, one per process, shared by reference count between the
/// application state, the input listener, the timer engine and the monitoring loops. Lock-free:
/// every field is an atomic.
struct InputActivity {
    explicit InputActivity(std::uint64_t nowSeconds) : last_input_at(nowSeconds) {}

    /// Whole seconds since the epoch of the latest input seen while tracking.
    std::atomic<std::uint64_t> last_input_at;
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
