#pragma once

#include <cstdint>
#include <functional>

#include "common/Result.h"

namespace kelvora::ports {

/// The kinds of global input the listener delivers. Key-up, mouse-up and drag events are never
/// delivered: they neither count nor refresh the last input time.
enum class InputEventType {
    KeyDown,
    /// A modifier key changed (Shift, Control, ...) without a key press.
    FlagsChanged,
    LeftMouseDown,
    RightMouseDown,
    OtherMouseDown,
    /// One scroll step or gesture event.
    Scroll,
    /// Pointer motion; dx and dy are the device deltas of this event.
    MouseMoved,
};

struct InputEvent {
    InputEventType type = InputEventType::KeyDown;
    std::int64_t dx = 0;  ///< MouseMoved only
    std::int64_t dy = 0;  ///< MouseMoved only
};

/// The operating system's stream of global keyboard and mouse input, listened to for the life of the
/// process (X11 raw events on Linux; a scripted source in tests and in the headless host).
class InputSource {
public:
    /// Called once per delivered event on the source's listener thread (never the main thread). It
    /// must return quickly and must not block.
    using Handler = std::function<void(const InputEvent&)>;

    virtual ~InputSource() = default;
    /// Starts delivering events to `handler`; called once. Fails when the source cannot listen (for
    /// example without the permission to read global input); the application then runs without
    /// input counting.
    virtual common::Result<void> start(Handler handler) = 0;
    /// Stops delivering: once it returns the handler is never called again. Idempotent.
    virtual void stop() = 0;
};

}  // namespace kelvora::ports
