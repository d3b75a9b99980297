#include "core/InputCounting.h"

namespace kelvora::core {
namespace {

std::uint64_t magnitude(std::int64_t v) {
    // Computed in unsigned arithmetic so that the most negative value has a magnitude too.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

bool travelledFarEnough(const InputEvent& event) {
    const std::uint64_t x = magnitude(event.dx);
    const std::uint64_t y = magnitude(event.dy);
    return x >= kMouseTravelThreshold || y >= kMouseTravelThreshold || x + y >= kMouseTravelThreshold;
}

}  // namespace

std::optional<std::uint64_t> onInputEvent(InputActivity& activity, const InputEvent& event,
                                          std::uint64_t nowSeconds) {
    if (!activity.is_tracking.load()) {
        return std::nullopt;
    }
    const std::uint64_t previous = activity.last_input_at.exchange(nowSeconds);
    switch (event.type) {
        case InputEventType::KeyDown:
            activity.keyboard_events.fetch_add(1);
            break;
        case InputEventType::LeftMouseDown:
        case InputEventType::RightMouseDown:
        case InputEventType::OtherMouseDown:
        case InputEventType::Scroll:
            activity.mouse_events.fetch_add(1);
            break;
        case InputEventType::MouseMoved:
            if (travelledFarEnough(event)) {
                activity.mouse_events.fetch_add(1);
            }
            break;
        case InputEventType::FlagsChanged:
            // A modifier alone only refreshes the last input time (done by the exchange above).
            break;
    }
    const std::uint64_t gap = nowSeconds > previous ? nowSeconds - previous : 0;
    if (gap >= kIdleGapSeconds) {
        return gap;
    }
    return std::nullopt;
}

}  // namespace kelvora::core
