#include "platform/wayland/WlrActiveWindow.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/wayland/WaylandClient.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;

/// Titles are kept to this many bytes, as the X11 path reads them with a length cap.
constexpr std::size_t kMaxTitleBytes = 4096;

/// What the compositor said about one toplevel. Changes arrive in pending fields and take effect
/// together at `done`.
struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string title;
    std::string appId;
    bool activated = false;
    std::string pendingTitle;
    std::string pendingAppId;
    bool pendingActivated = false;
    bool closed = false;
};

struct Toplevels {
    std::vector<std::unique_ptr<Toplevel>> list;
    bool finished = false;
};

Toplevel* self(void* data) {
    return static_cast<Toplevel*>(data);
}

void onTitle(void* data, zwlr_foreign_toplevel_handle_v1* /*h*/, const char* title) {
    self(data)->pendingTitle.assign(title, strnlen(title, kMaxTitleBytes));
}
void onAppId(void* data, zwlr_foreign_toplevel_handle_v1* /*h*/, const char* appId) {
    self(data)->pendingAppId.assign(appId, strnlen(appId, kMaxTitleBytes));
}
void onOutputEnter(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*h*/, wl_output* /*o*/) {}
void onOutputLeave(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*h*/, wl_output* /*o*/) {}
void onState(void* data, zwlr_foreign_toplevel_handle_v1* /*h*/, wl_array* states) {
    bool activated = false;
    const auto* begin = static_cast<const std::uint32_t*>(states->data);
    const std::size_t count = states->size / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < count; ++i) {
        activated = activated || begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
    }
    self(data)->pendingActivated = activated;
}
void onDone(void* data, zwlr_foreign_toplevel_handle_v1* /*h*/) {
    Toplevel* t = self(data);
    t->title = t->pendingTitle;
    t->appId = t->pendingAppId;
    t->activated = t->pendingActivated;
}
void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* /*h*/) {
    self(data)->closed = true;
}
void onParent(void* /*data*/, zwlr_foreign_toplevel_handle_v1* /*h*/,
              zwlr_foreign_toplevel_handle_v1* /*p*/) {}

const zwlr_foreign_toplevel_handle_v1_listener kHandleListener{onTitle, onAppId, onOutputEnter, onOutputLeave,
                                                               onState, onDone,  onClosed,      onParent};

void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1* /*m*/,
                zwlr_foreign_toplevel_handle_v1* handle) {
    auto toplevel = std::make_unique<Toplevel>();
    toplevel->handle = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, toplevel.get());
    static_cast<Toplevels*>(data)->list.push_back(std::move(toplevel));
}
void onFinished(void* data, zwlr_foreign_toplevel_manager_v1* /*m*/) {
    static_cast<Toplevels*>(data)->finished = true;
}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener{onToplevel, onFinished};

}  // namespace

class WlrActiveWindow::Impl {
public:
    explicit Impl(std::string display) : m_display(std::move(display)) {}
    ~Impl() { reset(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        if (!m_connection || m_connection->broken() || m_toplevels.finished) {
            reset();
            auto connection = wayland::Connection::open(m_display, timeout);
            if (!connection) {
                return connection.error();
            }
            m_connection = std::move(*connection);
            const wayland::Global* global =
                m_connection->find(zwlr_foreign_toplevel_manager_v1_interface.name);
            if (global == nullptr) {
                reset();
                return common::Error{
                    "the Wayland compositor does not list its windows (zwlr_foreign_toplevel_manager_v1)"};
            }
            m_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                m_connection->bind(*global, &zwlr_foreign_toplevel_manager_v1_interface, 3));
            zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &kManagerListener, &m_toplevels);
        }
        // Toplevels announced in a round trip send their details right after: a second one takes them in.
        if (!m_connection->sync(deadline) || !m_connection->sync(deadline)) {
            reset();
            return common::Error{"the Wayland compositor did not answer in time"};
        }
        forgetClosed();
        const auto front = std::find_if(m_toplevels.list.begin(), m_toplevels.list.end(),
                                        [](const auto& t) { return t->activated; });
        if (front == m_toplevels.list.end()) {
            return common::Error{"no window is in front"};
        }
        ports::ActiveWindowInfo info;
        info.appName = (*front)->appId;
        info.title = (*front)->title;
        info.windowId = wl_proxy_get_id(reinterpret_cast<wl_proxy*>((*front)->handle));
        return info;
    }

private:
    void forgetClosed() {
        auto& list = m_toplevels.list;
        for (auto& t : list) {
            if (t->closed) {
                zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
            }
        }
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& t) { return t->closed; }),
                   list.end());
    }

    void reset() {
        for (auto& t : m_toplevels.list) {
            zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
        }
        m_toplevels = {};
        if (m_manager != nullptr) {
            // The manager itself has no destructor request: stop, then drop the proxy.
            zwlr_foreign_toplevel_manager_v1_stop(m_manager);
            zwlr_foreign_toplevel_manager_v1_destroy(m_manager);
            m_manager = nullptr;
        }
        m_connection.reset();
    }

    std::string m_display;
    std::unique_ptr<wayland::Connection> m_connection;
    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    Toplevels m_toplevels;
};

WlrActiveWindow::WlrActiveWindow(std::string display) : m_impl(std::make_unique<Impl>(std::move(display))) {}

WlrActiveWindow::~WlrActiveWindow() = default;

common::Result<ports::ActiveWindowInfo> WlrActiveWindow::frontWindow(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    return m_impl->frontWindow(timeout);
}

}  // namespace kelvora::platform
