#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace kelvora::platform::x11 {

/// Catches the X protocol errors of one connection while alive, instead of Xlib's default handler,
/// which ends the process. Xlib's error handler is process-wide, so only one trap exists at a time:
/// constructing a second one (from any thread) waits until the first is gone. Errors of other
/// connections that arrive meanwhile go on to the handler that was installed before.
/// Platform code must use this type rather than XSetErrorHandler.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    /// Waits until the server has handled every request sent so far, then tells whether any of them
    /// failed since this trap was set.
    bool caught();

private:
    std::unique_lock<std::mutex> m_lock;
    Display* m_display;
    XErrorHandler m_previous = nullptr;
};

}  // namespace kelvora::platform::x11
