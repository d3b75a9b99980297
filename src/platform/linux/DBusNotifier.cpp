/*
 * Sends desktop notifications over D-Bus from a private GLib thread and routes the service's
 * answers and signals back to the callers. notify() wraps each request in a Pending, starts the
 * thread at first use and hands the Pending to send() on that thread. send() makes the
 * asynchronous Notify call, and its answer reaches delivered() through
 * DBusNotifierCallbacks::reply. Requests that share a tag are serialized through m_tagsInFlight,
 * so that each one can replace the id of the one before it. ActionInvoked and NotificationClosed
 * signals are matched to handlers by id through m_shown, and post() runs those handlers on the
 * main thread.
 */
#include "platform/linux/DBusNotifier.h"

#include <gio/gio.h>
#include <glib.h>

#include "common/Log.h"

namespace kelvora::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

/// Runs `task` once on `context`'s thread.
void invokeOn(GMainContext* context, std::function<void()> task) {
    // The task goes to the heap because GLib keeps only a pointer; the destroy callback frees it
    // once GLib no longer needs it.
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Removing the source makes the task run once only.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// One notification on its way, with its handler and the notifier that must get the answer; GLib
// hands reply() only this pointer, so `self` is the way back.
struct DBusNotifier::Pending {
    ports::Notification notification;
    std::function<void(const std::string&)> onAction;
    DBusNotifier* self = nullptr;
};

/// The GLib callbacks, given access to the notifier's thread-side steps.
struct DBusNotifierCallbacks {
    static void reply(GObject* source, GAsyncResult* result, gpointer data) {
        // Ownership of the Pending released in send() is taken back here, so it is freed on every
        // path unless it is passed on to delivered().
        std::unique_ptr<DBusNotifier::Pending> pending(static_cast<DBusNotifier::Pending*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        DBusNotifier* self = pending->self;
        if (answer == nullptr) {
            // The kind of error only changes the log text; both kinds reach delivered() with
            // nullopt, which still releases the tag's queue.
            const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
            log::warn(std::string("Notifications: ") +
                      (absent ? "no notification service on the bus" : "the notification service failed") +
                      " (" + (error != nullptr ? error->message : "?") +
                      "); not shown: " + pending->notification.title);
            g_clear_error(&error);
            self->delivered(std::move(pending), std::nullopt);
            return;
        }
        guint32 id = 0;
        // The call declared (u) as its reply type, so a successful answer always has this shape.
        g_variant_get(answer, "(u)", &id);
        g_variant_unref(answer);
        self->delivered(std::move(pending), id);
    }

    static void signal(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                       const gchar* /*iface*/, const gchar* name, GVariant* parameters, gpointer data) {
        auto* self = static_cast<DBusNotifier*>(data);
        // The parameters are type-checked first, so a signal of another shape never reaches
        // g_variant_get; other names and shapes are ignored.
        if (g_strcmp0(name, "ActionInvoked") == 0 &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // The borrowed string is valid only during this callback and becomes a std::string
            // when it is passed to actionInvoked.
            g_variant_get(parameters, "(u&s)", &id, &action);
            self->actionInvoked(id, action);
        } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0;
            guint32 reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            self->closed(id);
        }
    }
};

DBusNotifier::DBusNotifier(std::string appName, std::string appIcon, std::string desktopEntry,
                           Poster runOnMain)
    : m_appName(std::move(appName)),
      m_appIcon(std::move(appIcon)),
      m_desktopEntry(std::move(desktopEntry)),
      m_runOnMain(std::move(runOnMain)) {}

DBusNotifier::~DBusNotifier() {
    std::lock_guard lock(m_startMutex);
    // A thread exists only if notify() ever ran; otherwise there is no context or loop to release.
    if (!m_thread.joinable()) {
        return;
    }
    // The bus objects are let go on their own thread, then its loop ends.
    invokeOn(m_context, [this] {
        dropConnection();
        g_main_loop_quit(m_loop);
    });
    // The thread is joined before the unrefs because the loop and context must outlive the thread
    // that runs them.
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void DBusNotifier::ensureThread() {
    std::lock_guard lock(m_startMutex);
    if (m_thread.joinable()) {
        return;
    }
    // The context exists before the thread starts, so a task queued right after ensureThread()
    // waits on it until the loop runs.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] { threadMain(); });
}

void DBusNotifier::threadMain() {
    // With the context as the thread default, the callbacks of GDBus calls and subscriptions made
    // on this thread are dispatched by this loop.
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
}

void DBusNotifier::notify(const ports::Notification& notification,
                          std::function<void(const std::string& actionId)> onAction) {
    auto pending = std::make_unique<Pending>(Pending{notification, std::move(onAction), this});
    ensureThread();
    // The Pending is released to a raw pointer because a std::function must be copyable and cannot
    // hold a unique_ptr; send() takes ownership again.
    invokeOn(m_context, [this, p = pending.release()] { send(std::unique_ptr<Pending>(p)); });
}

void DBusNotifier::dropConnection() {
    if (m_connection == nullptr) {
        return;
    }
    // The subscriptions are removed before the unref, so no signal arrives for a connection that
    // has already been dropped.
    g_dbus_connection_signal_unsubscribe(m_connection, m_actionSubscription);
    g_dbus_connection_signal_unsubscribe(m_connection, m_closedSubscription);
    g_object_unref(m_connection);
    m_connection = nullptr;
    // Ids of the old connection's service mean nothing to the next one.
    m_shown.clear();
    m_byTag.clear();
    // Clearing the queue frees any waiting Pendings without sending them; an answer still due from
    // the old connection then finds no entry in delivered().
    m_tagsInFlight.clear();
}

GDBusConnection* DBusNotifier::connection() {
    // A connection that the bus has closed is discarded, so the next call builds a fresh one.
    if (m_connection != nullptr && g_dbus_connection_is_closed(m_connection)) {
        dropConnection();
    }
    if (m_connection != nullptr) {
        return m_connection;
    }
    // A connection of its own, so that its signals are dispatched on this thread's context, and the
    // bus is looked up afresh after a failure.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    // If either step fails, m_connection stays null and `error` holds the failure; the
    // notification is dropped and the next send tries again.
    if (m_connection == nullptr) {
        log::warn(std::string("Notifications: no session bus: ") + (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
        return nullptr;
    }
    // `this` is passed as the callback data, and it stays valid because dropConnection(), which
    // the destructor also runs, removes both subscriptions.
    for (auto [name, id] : {std::pair{"ActionInvoked", &m_actionSubscription},
                            std::pair{"NotificationClosed", &m_closedSubscription}}) {
        *id = g_dbus_connection_signal_subscribe(m_connection, kService, kInterface, name, kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, &DBusNotifierCallbacks::signal,
                                                 this, nullptr);
    }
    return m_connection;
}

void DBusNotifier::send(std::unique_ptr<Pending> pending) {
    GDBusConnection* conn = connection();
    if (conn == nullptr) {
        // Without a connection the tag is never marked as in flight, so later notifications with
        // that tag are not held back.
        log::warn("Notifications: not shown: " + pending->notification.title);
        return;
    }
    const ports::Notification& n = pending->notification;
    guint32 replaces = 0;
    if (!n.tag.empty()) {
        // The id to replace is known only once the service has answered for the last one.
        if (auto waiting = m_tagsInFlight.find(n.tag); waiting != m_tagsInFlight.end()) {
            waiting->second.push_back(std::move(pending));
            return;
        }
        // operator[] inserts an empty queue, which marks the tag as awaiting an answer; later
        // notifications with this tag wait in it until delivered().
        m_tagsInFlight[n.tag];
        if (auto it = m_byTag.find(n.tag); it != m_byTag.end()) {
            // A known id makes the service replace that notification; 0 asks for a new one.
            replaces = it->second;
        }
    }
    // Identifiers and labels alternate in this array: two actions give four strings.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& action : n.actions) {
        g_variant_builder_add(&actions, "s", action.id.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!m_desktopEntry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(m_desktopEntry.c_str()));
    }
    // g_variant_new consumes both builders, and the call takes the floating result, so nothing
    // here needs freeing; -1 leaves the display time to the service.
    GVariant* args = g_variant_new("(susssasa{sv}i)", m_appName.c_str(), replaces, m_appIcon.c_str(),
                                   n.title.c_str(), n.body.c_str(), &actions, &hints, -1);
    // The Pending becomes the call's user data and is taken back in reply().
    g_dbus_connection_call(conn, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &DBusNotifierCallbacks::reply,
                           pending.release());
}

void DBusNotifier::delivered(std::unique_ptr<Pending> pending, std::optional<std::uint32_t> id) {
    const std::string tag = pending->notification.tag;
    if (id) {
        if (!tag.empty()) {
            m_byTag[tag] = *id;
        }
        // Only notifications that need their id later are kept: a handler for ActionInvoked, or a
        // tag so that closed() can clear m_byTag.
        if (pending->onAction || !tag.empty()) {
            m_shown[*id] = Shown{std::move(pending->onAction), tag};
        }
    }
    if (tag.empty()) {
        return;
    }
    // The next one with this tag goes out now, replacing this one; the rest wait behind it.
    auto waiting = m_tagsInFlight.find(tag);
    if (waiting == m_tagsInFlight.end()) {
        return;
    }
    // The queue is moved out and its entry erased before sending. The first send() then marks the
    // tag again and the rest queue behind it: with three waiting, one goes out and two wait again,
    // and it replaces the id just stored.
    std::deque<std::unique_ptr<Pending>> queued = std::move(waiting->second);
    m_tagsInFlight.erase(waiting);
    for (auto& next : queued) {
        send(std::move(next));
    }
}

void DBusNotifier::actionInvoked(std::uint32_t id, const std::string& action) {
    auto it = m_shown.find(id);
    // Ids the notifier never stored, and entries without a handler, are ignored.
    if (it == m_shown.end() || !it->second.onAction) {
        return;
    }
    // The handler is copied into the task, so it still exists if NotificationClosed erases the
    // entry before the main thread runs it.
    post([handler = it->second.onAction, action] { handler(action); });
}

void DBusNotifier::closed(std::uint32_t id) {
    auto it = m_shown.find(id);
    if (it == m_shown.end()) {
        return;
    }
    // The tag entry is erased only while it still holds this id, so a newer notification that
    // replaced this one keeps its mapping.
    if (auto tagged = m_byTag.find(it->second.tag); tagged != m_byTag.end() && tagged->second == id) {
        m_byTag.erase(tagged);
    }
    m_shown.erase(it);
}

void DBusNotifier::post(std::function<void()> task) {
    if (m_runOnMain) {
        m_runOnMain(std::move(task));
    } else {
        // Without a poster, the task runs whenever the loop iterating the GLib default context
        // gets to it.
        invokeOn(g_main_context_default(), std::move(task));
    }
}

}  // namespace kelvora::platform
