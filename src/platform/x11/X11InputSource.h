#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/InputListener.h"

namespace kelvora::platform {

/// Global keyboard and mouse input from an X server's XInput 2.2 raw events, read on a listener
/// thread with a connection of its own.
///
/// Raw key presses, button presses and motion of all master devices are selected on the root window.
/// A key whose keysym is a modifier (Shift, Control, ...) is delivered as FlagsChanged; buttons 1 and
/// 3 are the left and right button, 4 to 7 scroll, 2 and 8 on other buttons. Motion is measured in
/// pixels from the accelerated valuators (for devices in absolute mode: the change of position) and
/// delivered as travel gathered over about 16 ms (see MotionCoalescer). Motion is selected only
/// while `wantsMotion` answers true: the listener asks it whenever it wakes for other input and
/// after refresh(), so without a running timer it wakes only for keys and buttons.
///
/// When the X server goes away the listener stays, and connects again after growing delays.
class X11InputSource final : public InputListener {
public:
    struct Options {
        /// The X server (as in $DISPLAY); empty for $DISPLAY.
        std::string display;
        /// Whether pointer motion is wanted now; by default always.
        std::function<bool()> wantsMotion;
        std::chrono::milliseconds firstRetryDelay{500};
        std::chrono::milliseconds longestRetryDelay{std::chrono::seconds(30)};
        std::uint32_t motionWindowMs = 16;
    };

    X11InputSource();
    explicit X11InputSource(Options options);
    ~X11InputSource() override;
    X11InputSource(const X11InputSource&) = delete;
    X11InputSource& operator=(const X11InputSource&) = delete;

    // start(): a missing X server is not a failure (the listener keeps trying to connect).

    /// Whether raw events are being received now: connected, and the selection was accepted.
    bool receiving() const override { return m_receiving.load(); }
    /// How many connections have been set up so far (a reconnection adds one).
    int connections() const { return m_connections.load(); }
    /// How many attempts to connect have ended so far, successful or not.
    int attempts() const { return m_attempts.load(); }

private:
    void run() override;

    Options m_options;
    std::atomic<bool> m_receiving{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_attempts{0};
};

}  // namespace kelvora::platform
