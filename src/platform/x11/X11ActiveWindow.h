#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/x11/XPropertyText.h"
#include "ports/ActiveWindow.h"

namespace kelvora::platform {

/// The front window of an X server, read with XCB on a connection of its own, every reply waited
/// for with poll() and a deadline, so a hung server or window manager cannot stall the caller.
///
/// The window is the root's _NET_ACTIVE_WINDOW when the window manager lists it in _NET_SUPPORTED,
/// else the input focus walked up to the window that carries WM_STATE. Title: _NET_WM_NAME (UTF-8),
/// else WM_NAME (Latin-1, UTF-8 or compound text, converted), read up to 4 KiB. Application: the
/// class part of WM_CLASS, else the owning process's name found through the X-Resource extension
/// (or _NET_WM_PID). A window that closes while it is read gives an error, never a crash.
/// Thread-safe.
class X11ActiveWindow final : public ports::ActiveWindow {
public:
    /// `display` as in $DISPLAY; empty for $DISPLAY.
    explicit X11ActiveWindow(std::string display = {});
    ~X11ActiveWindow() override;
    X11ActiveWindow(const X11ActiveWindow&) = delete;
    X11ActiveWindow& operator=(const X11ActiveWindow&) = delete;

    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds timeout) override;

    class Connection;
    struct PendingConnect;

private:
    std::string m_display;
    std::mutex m_mutex;
    std::unique_ptr<Connection> m_connection;
    /// A connection being set up on a helper thread (the set-up handshake itself cannot be bounded).
    std::shared_ptr<PendingConnect> m_pending;
};

}  // namespace kelvora::platform
