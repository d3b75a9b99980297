#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <string>

namespace kelvora::platform::x11 {

/// The lock under which connections to X servers are set up and torn down, process-wide.
///
/// The extension libraries (XInput, XRandR) keep process-wide lists of connections. Opening or
/// closing a connection, or using an extension on a connection for the first time, while another
/// thread does the same corrupts the heap (seen with libX11 1.8 even after XInitThreads). So hold
/// this lock while opening a connection and making its first call to each extension it uses;
/// closing through DisplayPtr takes it by itself. Using a set-up connection needs no lock.
/// Recursive, so a short query may hold it for its whole life, including the close.
std::unique_lock<std::recursive_mutex> lockConnections();

struct DisplayCloser {
    void operator()(Display* display) const noexcept;
};
/// One connection to an X server, closed (under lockConnections) on destruction.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// Opens a new connection to the X server named by $DISPLAY (under lockConnections); null when DISPLAY
/// is unset or the server cannot be reached. Losing the connection later marks it broken (its calls
/// then fail) instead of ending the process, which is what Xlib does by default.
DisplayPtr openDisplay();
/// The same for the X server `name` (as in $DISPLAY); an empty name means $DISPLAY.
DisplayPtr openDisplay(const std::string& name);

}  // namespace kelvora::platform::x11
