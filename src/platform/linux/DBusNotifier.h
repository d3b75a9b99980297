#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ports/Notifier.h"

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;
using GDBusConnection = struct _GDBusConnection;

namespace kelvora::platform {

/// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications
/// on the session bus, $DBUS_SESSION_BUS_ADDRESS), spoken over GDBus on a thread and a bus connection
/// of its own, so that no caller waits for the bus or the service: notify() queues the call and
/// returns. The thread starts with the first
/// notification. A missing bus or service is logged and the notification dropped; the next one tries
/// again. Actions come back through the ActionInvoked signal and run through `runOnMain`; a
/// notification's action handler is forgotten when the service reports it closed.
class DBusNotifier final : public ports::Notifier {
public:
    /// Runs a task on the program's main thread.
    using Poster = std::function<void(std::function<void()>)>;

    /// `appName` and `appIcon` (an icon name or file path) are sent with every notification;
    /// `desktopEntry` (without ".desktop") as the matching hint, when not empty. Without `runOnMain`
    /// the handlers run on the GLib default main context (the GTK main loop of the GUI).
    DBusNotifier(std::string appName, std::string appIcon, std::string desktopEntry, Poster runOnMain = {});
    ~DBusNotifier() override;
    DBusNotifier(const DBusNotifier&) = delete;
    DBusNotifier& operator=(const DBusNotifier&) = delete;

    void notify(const ports::Notification& notification,
                std::function<void(const std::string& actionId)> onAction = {}) override;

    /// The service's calls wait this long for an answer (on the notifier's thread).
    static constexpr int kCallTimeoutMs = 5000;

private:
    struct Pending;
    struct Shown {
        std::function<void(const std::string&)> onAction;
        std::string tag;
    };

    void ensureThread();
    void threadMain();
    /// On the notifier's thread: the bus connection, made at first use (nullptr when unreachable).
    GDBusConnection* connection();
    void dropConnection();
    void send(std::unique_ptr<Pending> pending);
    /// The service answered for `pending` (`id`), or failed (nullopt).
    void delivered(std::unique_ptr<Pending> pending, std::optional<std::uint32_t> id);
    void actionInvoked(std::uint32_t id, const std::string& action);
    void closed(std::uint32_t id);
    void post(std::function<void()> task);

    friend struct DBusNotifierCallbacks;

    const std::string m_appName;
    const std::string m_appIcon;
    const std::string m_desktopEntry;
    Poster m_runOnMain;

    std::mutex m_startMutex;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;

    // Used on the notifier's thread only.
    GDBusConnection* m_connection = nullptr;
    unsigned m_actionSubscription = 0;
    unsigned m_closedSubscription = 0;
    std::map<std::uint32_t, Shown> m_shown;
    std::map<std::string, std::uint32_t> m_byTag;
    /// Tags whose notification awaits the service's answer, with the ones queued behind it.
    std::map<std::string, std::deque<std::unique_ptr<Pending>>> m_tagsInFlight;
};

}  // namespace kelvora::platform
