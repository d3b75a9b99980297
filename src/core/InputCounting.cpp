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
                                          std::uint64_t nowSeconds, std::int64_t sinceBootMs) {
    if (!activity.is_tracking.load()) {
        return std::nullopt;
    }
    activity.last_input_at.store(nowSeconds);
    const std::int64_t previous = activity.last_input_boot_ms.exchange(sinceBootMs);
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
    // The boot clock never goes back; a lower value can only come from a racing event.
    const std::uint64_t gap =
        sinceBootMs > previous ? static_cast<std::uint64_t>(sinceBootMs - previous) / 1000 : 0;
    if (gap >= kIdleGapSeconds) {
        return gap;
    }
    return std::nullopt;
}

}  // namespace kelvora::core
