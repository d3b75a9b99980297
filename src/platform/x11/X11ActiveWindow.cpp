#include "platform/x11/X11ActiveWindow.h"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvora::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

/// Longest property read, in bytes.
constexpr std::uint32_t kPropertyCap = 4096;
/// Longest walk from the focus up to a managed window.
constexpr int kMaxWalk = 32;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using ReplyPtr = std::unique_ptr<T, Free>;

}  // namespace

/// One XCB connection with the atoms the query needs. Every wait ends at the deadline.
class X11ActiveWindow::Connection {
public:
    static std::unique_ptr<Connection> open(const std::string& name, SteadyClock::time_point deadline) {
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
        if (c == nullptr || xcb_connection_has_error(c) != 0) {
            if (c != nullptr) {
                xcb_disconnect(c);
            }
            return nullptr;
        }
        auto connection = std::unique_ptr<Connection>(new Connection(c));
        const xcb_setup_t* setup = xcb_get_setup(c);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem == 0) {
            return nullptr;
        }
        connection->m_root = screens.data->root;
        if (!connection->internAtoms(deadline)) {
            return nullptr;
        }
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
        connection->m_hasRes = res != nullptr && res->present != 0;
        return connection;
    }

    ~Connection() { xcb_disconnect(m_c); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool broken() const { return m_timedOut || xcb_connection_has_error(m_c) != 0; }

    common::Result<ports::ActiveWindowInfo> front(SteadyClock::time_point deadline) {
        auto window = activeWindow(deadline);
        if (!window) {
            return window.error();
        }
        ports::ActiveWindowInfo info;
        info.windowId = *window;

        // Every property request goes out at once; then the replies are collected.
        const auto netName = getProperty(*window, m_netWmName, m_utf8String);
        const auto name = getProperty(*window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        const auto wmClass = getProperty(*window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        const auto netPid = getProperty(*window, m_netWmPid, XCB_ATOM_CARDINAL);
        std::optional<unsigned int> resSequence;
        if (m_hasRes) {
            xcb_res_client_id_spec_t clientQuery{static_cast<std::uint32_t>(*window),
                                                 XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            resSequence = xcb_res_query_client_ids(m_c, 1, &clientQuery).sequence;
        }
        xcb_flush(m_c);

        bool closed = false;
        const auto text = [&](unsigned int sequence, xcb_atom_t* type) -> std::optional<std::string> {
            auto reply = wait<xcb_get_property_reply_t>(sequence, deadline, &closed);
            if (!reply || reply->type == XCB_NONE || reply->format != 8) {
                return std::nullopt;
            }
            if (type != nullptr) {
                *type = reply->type;
            }
            const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
            return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        };

        const std::optional<std::string> utf8Title = text(netName, nullptr);
        xcb_atom_t nameType = XCB_NONE;
        const std::optional<std::string> legacyTitle = text(name, &nameType);
        const std::optional<std::string> classes = text(wmClass, nullptr);
        std::optional<std::int64_t> pid;
        if (auto reply = wait<xcb_get_property_reply_t>(netPid, deadline, &closed);
            reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
            pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        }
        if (resSequence) {
            if (auto reply = wait<xcb_res_query_client_ids_reply_t>(*resSequence, deadline, nullptr)) {
                xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply.get());
                for (; it.rem > 0; xcb_res_client_id_value_next(&it)) {
                    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                        xcb_res_client_id_value_value_length(it.data) >= 1) {
                        pid = *xcb_res_client_id_value_value(it.data);
                        break;
                    }
                }
            }
        }
        if (m_timedOut) {
            return common::Error{"the X server did not answer in time"};
        }
        if (closed) {
            return common::Error{"the window closed while it was read"};
        }

        const LegacyTitleEncoding encoding = nameType == m_utf8String     ? LegacyTitleEncoding::Utf8
                                             : nameType == m_compoundText ? LegacyTitleEncoding::CompoundText
                                                                          : LegacyTitleEncoding::Latin1;
        info.title = windowTitle(utf8Title, legacyTitle, encoding);
        if (classes) {
            info.appName = wmClassName(*classes);
        }
        info.processId = pid;
        if (info.appName.empty() && pid) {
            std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
            std::getline(comm, info.appName);
        }
        return info;
    }

private:
    explicit Connection(xcb_connection_t* c) : m_c(c) {}

    /// Waits for the reply to `sequence` until `deadline`. Empty on an X error (then `failed` is set,
    /// when given) or at the deadline (then the connection is marked for replacement).
    template <typename Reply>
    ReplyPtr<Reply> wait(unsigned int sequence, SteadyClock::time_point deadline, bool* failed) {
        if (m_timedOut) {
            xcb_discard_reply(m_c, sequence);
            return nullptr;
        }
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(m_c, sequence, &reply, &error) != 0) {
                if (error != nullptr) {
                    std::free(error);
                    if (failed != nullptr) {
                        *failed = true;
                    }
                }
                return ReplyPtr<Reply>(static_cast<Reply*>(reply));
            }
            if (xcb_connection_has_error(m_c) != 0) {
                return nullptr;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                m_timedOut = true;
                xcb_discard_reply(m_c, sequence);
                return nullptr;
            }
            pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
            (void)::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        }
    }

    unsigned int getProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        return xcb_get_property(m_c, 0, window, property, type, 0, kPropertyCap / 4).sequence;
    }

    bool internAtoms(SteadyClock::time_point deadline) {
        constexpr std::array<const char*, 7> names = {"_NET_ACTIVE_WINDOW", "_NET_SUPPORTED", "_NET_WM_NAME",
                                                      "UTF8_STRING",        "WM_STATE",       "COMPOUND_TEXT",
                                                      "_NET_WM_PID"};
        std::array<unsigned int, names.size()> sequences{};
        for (std::size_t i = 0; i < names.size(); ++i) {
            sequences.at(i) =
                xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(names.at(i))), names.at(i))
                    .sequence;
        }
        xcb_flush(m_c);
        std::array<xcb_atom_t*, names.size()> targets = {&m_netActiveWindow, &m_netSupported, &m_netWmName,
                                                         &m_utf8String,      &m_wmState,      &m_compoundText,
                                                         &m_netWmPid};
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto reply = wait<xcb_intern_atom_reply_t>(sequences.at(i), deadline, nullptr);
            if (!reply) {
                return false;
            }
            *targets.at(i) = reply->atom;
        }
        return true;
    }

    common::Result<xcb_window_t> activeWindow(SteadyClock::time_point deadline) {
        const unsigned int supported =
            xcb_get_property(m_c, 0, m_root, m_netSupported, XCB_ATOM_ATOM, 0, 1024).sequence;
        const unsigned int active =
            xcb_get_property(m_c, 0, m_root, m_netActiveWindow, XCB_ATOM_WINDOW, 0, 1).sequence;
        const unsigned int focus = xcb_get_input_focus(m_c).sequence;
        xcb_flush(m_c);
        bool ewmh = false;
        if (auto reply = wait<xcb_get_property_reply_t>(supported, deadline, nullptr);
            reply && reply->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
            const int count = xcb_get_property_value_length(reply.get()) / 4;
            ewmh = std::find(atoms, atoms + count, m_netActiveWindow) != atoms + count;
        }
        std::optional<xcb_window_t> fromWm;
        if (auto reply = wait<xcb_get_property_reply_t>(active, deadline, nullptr);
            reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
            fromWm = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        }
        auto focusReply = wait<xcb_get_input_focus_reply_t>(focus, deadline, nullptr);
        if (m_timedOut) {
            return common::Error{"the X server did not answer in time"};
        }
        if (ewmh && fromWm && *fromWm != XCB_NONE) {
            return *fromWm;
        }
        if (!focusReply || focusReply->focus == XCB_NONE ||
            focusReply->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focusReply->focus == m_root) {
            return common::Error{"no window is in front"};
        }
        // Up from the focus to the window the window manager manages (the one with WM_STATE).
        xcb_window_t window = focusReply->focus;
        for (int step = 0; step < kMaxWalk; ++step) {
            const unsigned int state =
                xcb_get_property(m_c, 0, window, m_wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0).sequence;
            const unsigned int tree = xcb_query_tree(m_c, window).sequence;
            xcb_flush(m_c);
            bool closed = false;
            auto stateReply = wait<xcb_get_property_reply_t>(state, deadline, &closed);
            auto treeReply = wait<xcb_query_tree_reply_t>(tree, deadline, &closed);
            if (m_timedOut) {
                return common::Error{"the X server did not answer in time"};
            }
            if (closed || !treeReply) {
                return common::Error{"the window closed while it was read"};
            }
            if (stateReply && stateReply->type != XCB_NONE) {
                return window;
            }
            if (treeReply->parent == XCB_NONE || treeReply->parent == m_root) {
                return window;  // a top-level window without WM_STATE (no window manager)
            }
            window = treeReply->parent;
        }
        return window;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root = XCB_NONE;
    bool m_hasRes = false;
    bool m_timedOut = false;
    xcb_atom_t m_netActiveWindow = XCB_NONE;
    xcb_atom_t m_netSupported = XCB_NONE;
    xcb_atom_t m_netWmName = XCB_NONE;
    xcb_atom_t m_utf8String = XCB_NONE;
    xcb_atom_t m_wmState = XCB_NONE;
    xcb_atom_t m_compoundText = XCB_NONE;
    xcb_atom_t m_netWmPid = XCB_NONE;
};

struct X11ActiveWindow::PendingConnect {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<Connection> connection;
};

X11ActiveWindow::X11ActiveWindow(std::string display) : m_display(std::move(display)) {}

X11ActiveWindow::~X11ActiveWindow() = default;

common::Result<ports::ActiveWindowInfo> X11ActiveWindow::frontWindow(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::lock_guard lock(m_mutex);
    if (m_connection && m_connection->broken()) {
        m_connection.reset();
    }
    if (!m_connection) {
        // Connecting includes a blocking handshake: it runs on a helper thread, and a server that does
        // not answer in time leaves that thread waiting for it, not the caller. A later call takes
        // over the same attempt.
        if (!m_pending) {
            m_pending = std::make_shared<PendingConnect>();
            try {
                std::thread([pending = m_pending, name = m_display] {
                    auto connection = Connection::open(name, SteadyClock::now() + std::chrono::seconds(30));
                    std::lock_guard done(pending->mutex);
                    pending->connection = std::move(connection);
                    pending->finished = true;
                    pending->done.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                m_pending.reset();
                return common::Error{"cannot start connecting to the X server"};
            }
        }
        std::unique_lock wait(m_pending->mutex);
        if (!m_pending->done.wait_until(wait, deadline, [&] { return m_pending->finished; })) {
            return common::Error{"the X server did not answer in time"};
        }
        m_connection = std::move(m_pending->connection);
        wait.unlock();
        m_pending.reset();
        if (!m_connection) {
            return common::Error{"cannot connect to the X server"};
        }
    }
    auto info = m_connection->front(deadline);
    if (m_connection->broken()) {
        m_connection.reset();
    }
    return info;
}

}  // namespace kelvora::platform
