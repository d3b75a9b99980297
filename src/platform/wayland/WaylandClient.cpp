#include "platform/wayland/WaylandClient.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kelvora::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

void onGlobal(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    static_cast<std::vector<Global>*>(data)->push_back(Global{name, interface, version});
}

void onGlobalRemove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto* globals = static_cast<std::vector<Global>*>(data);
    globals->erase(
        std::remove_if(globals->begin(), globals->end(), [name](const Global& g) { return g.name == name; }),
        globals->end());
}

const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

void onSyncDone(void* data, wl_callback* /*callback*/, std::uint32_t /*serial*/) {
    *static_cast<bool*>(data) = true;
}

const wl_callback_listener kSyncListener{onSyncDone};

}  // namespace

common::Result<std::unique_ptr<Connection>> Connection::open(const std::string& display,
                                                             std::chrono::milliseconds timeout) {
    wl_display* handle = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (handle == nullptr) {
        const char* named = display.empty() ? std::getenv("WAYLAND_DISPLAY") : display.c_str();
        return common::Error{"cannot connect to the Wayland compositor" +
                             (named != nullptr ? std::string(" at ") + named : std::string())};
    }
    std::unique_ptr<Connection> connection(new Connection(handle));
    connection->m_registry = wl_display_get_registry(handle);
    wl_registry_add_listener(connection->m_registry, &kRegistryListener, &connection->m_globals);
    if (!connection->sync(Clock::now() + timeout)) {
        return common::Error{"the Wayland compositor did not answer"};
    }
    return connection;
}

Connection::Connection(wl_display* display) : m_display(display) {}

Connection::~Connection() {
    if (m_registry != nullptr) {
        wl_registry_destroy(m_registry);
    }
    wl_display_disconnect(m_display);
}

const Global* Connection::find(const std::string& interface) const {
    const auto found = std::find_if(m_globals.begin(), m_globals.end(),
                                    [&](const Global& g) { return g.interface == interface; });
    return found == m_globals.end() ? nullptr : &*found;
}

void* Connection::bind(const Global& global, const wl_interface* interface, std::uint32_t maxVersion) const {
    return wl_registry_bind(m_registry, global.name, interface, std::min(global.version, maxVersion));
}

bool Connection::broken() const {
    return wl_display_get_error(m_display) != 0;
}

bool Connection::dispatchUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (true) {
        if (wl_display_dispatch_pending(m_display) < 0) {
            return false;
        }
        if (done()) {
            return true;
        }
        while (wl_display_prepare_read(m_display) != 0) {
            if (wl_display_dispatch_pending(m_display) < 0) {
                return false;
            }
        }
        if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(m_display);
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(m_display);
            return done();
        }
        pollfd fd{wl_display_get_fd(m_display), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready <= 0) {
            wl_display_cancel_read(m_display);
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        if (wl_display_read_events(m_display) < 0) {
            return false;
        }
    }
}

bool Connection::sync(Clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(m_display);
    wl_callback_add_listener(callback, &kSyncListener, &done);
    const bool completed = dispatchUntil([&] { return done; }, deadline);
    wl_callback_destroy(callback);
    return completed;
}

common::Result<std::vector<Global>> probeGlobals(const std::string& display,
                                                 std::chrono::milliseconds timeout) {
    auto connection = Connection::open(display, timeout);
    if (!connection) {
        return connection.error();
    }
    return (*connection)->globals();
}

}  // namespace kelvora::platform::wayland
