#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace kelvora::platform::x11 {

struct DisplayCloser {
    void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
/// One connection to an X server, closed on destruction.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// Opens a new connection to the X server named by $DISPLAY; null when DISPLAY is unset or the server
/// cannot be reached. Losing the connection later marks this connection broken (its calls then fail)
/// instead of ending the process, which is what Xlib does by default.
DisplayPtr openDisplay();

}  // namespace kelvora::platform::x11
