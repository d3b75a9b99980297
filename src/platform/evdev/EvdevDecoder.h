#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <optional>

#include "ports/InputSource.h"

namespace kelvora::platform::evdev {

/// The range of one absolute axis, as the device reports it.
struct AxisRange {
    std::int32_t min = 0;
    std::int32_t max = 0;
};

/// Turns one input device's stream of kernel events into the kinds of input the listener delivers,
/// counting what the X11 listener counts: key presses (modifiers apart), button presses, wheel steps
/// and pointer travel. Nothing of an event is kept beyond its kind: no key code leaves `feed`.
///
/// Keys: a press (value 1) counts; releases and the kernel's auto-repeat (value 2) do not. Buttons:
/// BTN_LEFT and BTN_RIGHT are the left and right button, the wheel gear buttons scroll, every other
/// mouse, joystick, pad or stylus button is an "other" button; touch contacts and tool proximity are
/// not buttons. Wheels: each detent of REL_WHEEL or REL_HWHEEL is one scroll step (the high-resolution
/// copies the kernel sends beside them are ignored). Motion: the relative axes' deltas, or for
/// absolute devices the change of position (restarted at each touch), gathered up to each SYN_REPORT
/// and reported once per report. After SYN_DROPPED everything up to the next report is discarded.
class EvdevDecoder {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void onInput(ports::InputEventType type) = 0;
        /// One report's travel in pixels at `timeMs` (the event time in milliseconds, wrapping).
        virtual void onMotion(std::int64_t dx, std::int64_t dy, std::uint32_t timeMs) = 0;
    };

    /// Absolute positions are mapped onto a nominal screen of this size when the axis range is known
    /// (the device's own units otherwise), as an X server maps them onto its screen.
    static constexpr std::array<double, 2> kNominalScreen{1920.0, 1080.0};

    EvdevDecoder() = default;
    /// `ranges` are ABS_X and ABS_Y's ranges where the device answered.
    explicit EvdevDecoder(std::array<std::optional<AxisRange>, 2> ranges) : m_ranges(ranges) {}

    void feed(const input_event& event, Sink& sink);

    /// What kind of input a key or button press of `code` is; empty when it is not counted.
    static std::optional<ports::InputEventType> pressKind(std::uint16_t code);

private:
    void absolute(std::size_t axis, std::int32_t value);

    std::array<std::optional<AxisRange>, 2> m_ranges;
    bool m_dropping = false;
    std::array<std::int64_t, 2> m_relative{};
    std::array<double, 2> m_absolute{};
    std::array<std::optional<double>, 2> m_lastPosition;
    bool m_moved = false;
};

}  // namespace kelvora::platform::evdev
