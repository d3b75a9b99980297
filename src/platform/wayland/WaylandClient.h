#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Result.h"

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace kelvora::platform::wayland {

/// One global the compositor announced.
struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

/// A connection to a Wayland compositor and the globals it announced at connection time. Owns the
/// display and the registry. Not thread-safe: one thread uses one connection.
class Connection {
public:
    /// Connects to `display` (a socket name in $XDG_RUNTIME_DIR or an absolute path; empty for
    /// $WAYLAND_DISPLAY) and reads the globals, waiting at most `timeout` for the compositor.
    static common::Result<std::unique_ptr<Connection>> open(const std::string& display,
                                                            std::chrono::milliseconds timeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return m_display; }
    const std::vector<Global>& globals() const { return m_globals; }
    /// The first global of `interface`; null when there is none.
    const Global* find(const std::string& interface) const;
    /// Binds `global` at the lower of its version and `maxVersion`. The caller owns the proxy.
    void* bind(const Global& global, const wl_interface* interface, std::uint32_t maxVersion) const;

    /// Sends what is queued and handles events until `done` answers true, the deadline passes
    /// (false) or the connection fails (false; broken() then answers true).
    bool dispatchUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
    /// A round trip: every request sent so far has been handled and its events dispatched. False
    /// when it did not complete before the deadline or the connection failed.
    bool sync(std::chrono::steady_clock::time_point deadline);
    /// Whether the connection has failed (the compositor went away or reported a protocol error).
    bool broken() const;

private:
    explicit Connection(wl_display* display);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    std::vector<Global> m_globals;
};

/// The globals of the compositor at `display` (empty for $WAYLAND_DISPLAY), for a session probe.
common::Result<std::vector<Global>> probeGlobals(const std::string& display,
                                                 std::chrono::milliseconds timeout);

}  // namespace kelvora::platform::wayland
