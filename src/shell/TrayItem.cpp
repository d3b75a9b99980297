/*
 * Publishes the application's tray item on the session bus: an object at kItemPath whose
 * properties are built on demand from the item's current state, plus a dbusmenu server for its
 * menu. The constructor connects to the bus, registers the object, creates the menu server with an
 * empty menu, installs a bus-thread message filter that spots the first GetLayout call, owns the
 * bus name, and watches for the watcher so it can register. MenuReading is shared between that
 * filter and the main thread, and its `tray` pointer is cleared on destruction. The setters store
 * new state and emit the matching New* signal so hosts read the properties again.
 */
#include "shell/TrayItem.h"

#include <gio/gio.h>
#include <glib.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

#include "common/Log.h"

namespace kelvora::shell {
namespace {

// The watcher's well-known name also serves as its interface name in the
// RegisterStatusNotifierItem call below.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Describes the one interface registered at kItemPath; getProperty must return a value of each
// property's declared type.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
    // Parsed on the first call and kept for the life of the process; interfaces[0] is the single
    // interface in the XML above.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

GVariant* emptyPixmaps() {
    // A new floating a(iiay) on each call, so the caller can return it or embed it in another
    // variant with "@a(iiay)".
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

/// dbusmenu reads "_" as the mark of an access key: a literal one is doubled.
std::string menuLabel(const std::string& text) {
    std::string out;
    for (char ch : text) {
        out += ch;
        // For example, "a_b" becomes "a__b".
        if (ch == '_') {
            out += '_';
        }
    }
    return out;
}

}  // namespace

// Kept alive by the item and by each heap copy held by the filter or a queued idle notice, so a
// notice that runs after the item is gone finds `tray` null.
struct TrayItem::MenuReading {
    /// The item, while it exists (main thread).
    TrayItem* tray = nullptr;
    /// A reading of the layout was seen and its notice posted to the main thread (bus thread).
    std::atomic<bool> seen{false};
};

/// The GLib callbacks, with access to the item.
struct TrayItemCallbacks {
    using Reading = std::shared_ptr<TrayItem::MenuReading>;

    // Each filter and each idle source owns one heap-allocated shared_ptr; deleting it drops only
    // that reference.
    static void dropReading(gpointer data) { delete static_cast<Reading*>(data); }

    /// Every message of the connection passes here, on the bus's own thread, before it is handed to
    /// the main loop: the first call of the menu's GetLayout is noted, and the notice queued behind
    /// the call itself, so that the main thread answers the panel first.
    static GDBusMessage* watchMenuReading(GDBusConnection* /*conn*/, GDBusMessage* message, gboolean incoming,
                                          gpointer data) {
        const auto& reading = *static_cast<Reading*>(data);
        // The message is always passed on unchanged; only an incoming method call of GetLayout on
        // kMenuPath counts, and a call that names no interface is accepted too.
        if (incoming == FALSE || reading->seen.load() ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_member(message), "GetLayout") != 0 ||
            g_strcmp0(g_dbus_message_get_path(message), kMenuPath) != 0 ||
            (g_dbus_message_get_interface(message) != nullptr &&
             g_strcmp0(g_dbus_message_get_interface(message), kMenuInterface) != 0)) {
            return message;
        }
        // exchange() makes sure only one notice is queued even when two GetLayout calls arrive
        // before the flag is seen.
        if (!reading->seen.exchange(true)) {
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &TrayItemCallbacks::menuReadOnMain, new Reading(reading),
                            &TrayItemCallbacks::dropReading);
        }
        return message;
    }

    static gboolean menuReadOnMain(gpointer data) {
        // Runs on the main loop; a null tray means the item was destroyed after the notice was
        // queued.
        if (TrayItem* tray = (*static_cast<Reading*>(data))->tray) {
            tray->menuRead();
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean menuReadBound(gpointer data) {
        auto* tray = static_cast<TrayItem*>(data);
        // The id is zeroed before anything else, so menuRead() and the destructor do not try to
        // remove a source that has already ended.
        tray->m_menuReadBound = 0;
        log::info("Shell: no panel read the tray menu in time; going on without");
        tray->menuReadOrBound();
        return G_SOURCE_REMOVE;
    }

    /// The panel is about to show the menu (AboutToShow of the root) or has opened it (its
    /// "opened" event): hosts send one or both.
    static gboolean aboutToShow(DbusmenuMenuitem* /*root*/, gpointer data) {
        static_cast<TrayItem*>(data)->menuOpening();
        // Returning FALSE leaves the menu item's default handling in place.
        return FALSE;
    }

    static gboolean menuEvent(DbusmenuMenuitem* /*root*/, const gchar* name, GVariant* /*value*/,
                              guint /*timestamp*/, gpointer data) {
        if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) {
            static_cast<TrayItem*>(data)->menuOpening();
        }
        return FALSE;  // the menu item's own handling goes on
    }

    static void methodCall(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                           const gchar* /*iface*/, const gchar* /*method*/, GVariant* /*parameters*/,
                           GDBusMethodInvocation* invocation, gpointer /*data*/) {
        // The item is a menu (ItemIsMenu): hosts open it on every click, so activation has nothing
        // more to do.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* getProperty(GDBusConnection* /*conn*/, const gchar* /*sender*/, const gchar* /*path*/,
                                 const gchar* /*iface*/, const gchar* name, GError** error, gpointer data) {
        // property() returns a new floating variant, or null for a name it does not know, which
        // becomes an UnknownProperty error.
        GVariant* value = static_cast<TrayItem*>(data)->property(name);
        if (value == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
    }

    static void watcherAppeared(GDBusConnection* /*conn*/, const gchar* /*name*/, const gchar* /*owner*/,
                                gpointer data) {
        // GDBus calls this when the watch starts if a watcher is already on the bus, and again
        // each time the name gains an owner.
        static_cast<TrayItem*>(data)->registerWithWatcher();
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer /*data*/) {
        GError* error = nullptr;
        // Registration is asynchronous and nothing retries it; a refusal is only logged, and the
        // next appearance of a watcher tries again.
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer == nullptr) {
            log::warn(std::string("Shell: the tray watcher refused the tray item: ") +
                      (error != nullptr ? error->message : "?"));
            g_clear_error(&error);
            return;
        }
        g_variant_unref(answer);
    }

    static void activated(DbusmenuMenuitem* /*item*/, guint /*timestamp*/, gpointer data) {
        // The Entry is owned by this handler's closure and holds a copy of the item as it was when
        // the menu was built.
        auto* entry = static_cast<TrayItem::Entry*>(data);
        // Hosts may deliver clicks on disabled items too: the item's own flag decides.
        if (entry->item.enabled && entry->tray->m_onClick) {
            entry->tray->m_onClick(entry->item.id);
        }
    }
};

TrayItem::TrayItem(const std::string& id, const std::string& title, const std::string& fallbackIconName,
                   std::function<void(const std::string& id)> onClick)
    : m_id(id),
      m_title(title),
      m_fallbackIconName(fallbackIconName),
      m_onClick(std::move(onClick)),
      m_busName("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {
    // The tooltip title starts out as the item's Title; setText() may replace it later.
    m_text.tooltipTitle = title;
    GError* error = nullptr;
    // Without a connection the constructor stops here: there is no object, menu server, filter or
    // name, and every later method checks for that before touching the bus.
    m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (m_connection == nullptr) {
        log::error(std::string("Shell: no session bus for the tray item: ") +
                   (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
        return;
    }
    // `this` is the user data of both callbacks and is registered with no free function, so the
    // item must stay alive until withdraw() unregisters the object.
    static const GDBusInterfaceVTable vtable{
        &TrayItemCallbacks::methodCall, &TrayItemCallbacks::getProperty, nullptr, {}};
    m_objectId = g_dbus_connection_register_object(m_connection, kItemPath, introspection()->interfaces[0],
                                                   &vtable, this, nullptr, &error);
    // A failed registration is logged but not fatal; with m_objectId at 0, registerWithWatcher()
    // and emitSignal() do nothing afterwards.
    if (m_objectId == 0) {
        log::error(std::string("Shell: cannot publish the tray item: ") +
                   (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
    }
    m_menuServer = dbusmenu_server_new(kMenuPath);
    // Hosts find a menu server with an empty root from the start; callers fill it in later with
    // setMenu().
    setMenu({});
    m_menuReading = std::make_shared<MenuReading>();
    m_menuReading->tray = this;
    // The filter gets its own heap copy of the shared pointer, which dropReading frees when the
    // filter is removed.
    m_menuFilter = g_dbus_connection_add_filter(m_connection, &TrayItemCallbacks::watchMenuReading,
                                                new TrayItemCallbacks::Reading(m_menuReading),
                                                &TrayItemCallbacks::dropReading);
    // The name is owned with no acquired or lost callbacks; the result of owning it is never
    // checked.
    m_ownerId = g_bus_own_name_on_connection(m_connection, m_busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
    // Registers now when a watcher is there, and again whenever one (re)appears.
    m_watcherWatch =
        g_bus_watch_name_on_connection(m_connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &TrayItemCallbacks::watcherAppeared, nullptr, this, nullptr);
}

TrayItem::~TrayItem() {
    // withdraw() removes the filter first, so no new notice can be queued; clearing `tray` disarms
    // any that are already queued.
    withdraw();
    if (m_menuReading) {
        m_menuReading->tray = nullptr;
    }
    // The pending bound timer holds a raw `this`, so it has to be removed here.
    if (m_menuReadBound != 0) {
        g_source_remove(m_menuReadBound);
    }
    if (m_menuServer != nullptr) {
        g_object_unref(m_menuServer);
    }
    if (m_pixmaps != nullptr) {
        g_variant_unref(m_pixmaps);
    }
    if (m_connection != nullptr) {
        g_object_unref(m_connection);
    }
}

void TrayItem::withdraw() {
    // Each id is zeroed after it is released, so a second call, including the one in the
    // destructor, does nothing; the connection itself stays until the destructor.
    if (m_menuFilter != 0) {
        g_dbus_connection_remove_filter(m_connection, m_menuFilter);
        m_menuFilter = 0;
    }
    if (m_watcherWatch != 0) {
        g_bus_unwatch_name(m_watcherWatch);
        m_watcherWatch = 0;
    }
    if (m_ownerId != 0) {
        g_bus_unown_name(m_ownerId);
        m_ownerId = 0;
    }
    if (m_objectId != 0) {
        g_dbus_connection_unregister_object(m_connection, m_objectId);
        m_objectId = 0;
    }
    if (m_connection != nullptr) {
        // Flushing sends the unregistration and the name release now instead of whenever the
        // connection next writes.
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }
}

void TrayItem::registerWithWatcher() {
    // The watcher is only told about an item that is actually published on the bus.
    if (m_connection == nullptr || m_objectId == 0) {
        return;
    }
    // Passes the bus name, not the object path, and waits up to 10000 ms for the reply, which goes
    // to registered().
    g_dbus_connection_call(m_connection, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", m_busName.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &TrayItemCallbacks::registered, nullptr);
}

GVariant* TrayItem::property(const std::string& name) const {
    // Each branch returns a new floating variant, and names not listed here return null.
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(m_id.c_str());
    }
    if (name == "Title") {
        return g_variant_new_string(m_title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string(m_text.attention ? "NeedsAttention" : "Active");
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconName") {
        // Hosts prefer a name to pixmaps: the name stands in only until the first pixmap is set.
        return g_variant_new_string(m_pixmaps == nullptr ? m_fallbackIconName.c_str() : "");
    }
    if (name == "IconPixmap") {
        // A new reference, because the item keeps its own reference to m_pixmaps.
        return m_pixmaps != nullptr ? g_variant_ref(m_pixmaps) : emptyPixmaps();
    }
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        return emptyPixmaps();
    }
    if (name == "ToolTip") {
        // The fields are an empty icon name, no icon pixmaps, then the title and the text.
        return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), m_text.tooltipTitle.c_str(),
                             m_text.tooltipText.c_str());
    }
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(TRUE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(kMenuPath);
    }
    if (name == "XAyatanaLabel") {
        return g_variant_new_string(m_text.label.c_str());
    }
    if (name == "XAyatanaLabelGuide") {
        return g_variant_new_string(m_text.labelGuide.c_str());
    }
    if (name == "XAyatanaOrderingIndex") {
        return g_variant_new_uint32(0);
    }
    return nullptr;
}

void TrayItem::emitSignal(const char* name, GVariant* parameters) {
    // When the item is not published, a floating `parameters` is sunk and released so it does not
    // leak; otherwise emit_signal consumes it.
    if (m_connection == nullptr || m_objectId == 0) {
        if (parameters != nullptr) {
            g_variant_unref(g_variant_ref_sink(parameters));
        }
        return;
    }
    g_dbus_connection_emit_signal(m_connection, nullptr, kItemPath, kItemInterface, name, parameters,
                                  nullptr);
}

void TrayItem::setOpenedHandler(std::function<void()> handler) {
    m_onOpened = std::move(handler);
}

void TrayItem::menuOpening() {
    if (m_onOpened) {
        m_onOpened();
    }
}

void TrayItem::whenMenuRead(std::function<void()> then, unsigned boundMs) {
    // A second call before the menu has been read replaces the waiting callback and restarts the
    // bound from that call; for example, 500 then 2000 ms gives one run, about 2000 ms after the
    // second call.
    m_whenMenuRead = std::move(then);
    if (m_menuRead) {
        menuReadOrBound();
        return;
    }
    if (m_menuReadBound != 0) {
        g_source_remove(m_menuReadBound);
    }
    m_menuReadBound = g_timeout_add(boundMs, &TrayItemCallbacks::menuReadBound, this);
}

void TrayItem::menuRead() {
    m_menuRead = true;
    log::info("Shell: a panel read the tray menu");
    // Only the first reading matters, so the filter is taken off the bus thread from here on.
    if (m_menuFilter != 0) {
        g_dbus_connection_remove_filter(m_connection, m_menuFilter);
        m_menuFilter = 0;
    }
    if (m_menuReadBound != 0) {
        g_source_remove(m_menuReadBound);
        m_menuReadBound = 0;
    }
    menuReadOrBound();
}

void TrayItem::menuReadOrBound() {
    // The callback is moved out and the member reset before it runs, so it runs at most once and
    // may safely call whenMenuRead() again.
    if (auto then = std::move(m_whenMenuRead)) {
        m_whenMenuRead = nullptr;
        then();
    }
}

void TrayItem::setMenu(const std::vector<ports::MenuItem>& items) {
    if (m_menuServer == nullptr) {
        return;
    }
    // A new root is built on every call rather than changing the old menu in place.
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& item : items) {
        DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(item.text).c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED,
                                            item.enabled ? TRUE : FALSE);
        // The entry lives as long as the menu item's handler, however long the old menu survives.
        g_signal_connect_data(
            entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
            reinterpret_cast<GCallback>(&TrayItemCallbacks::activated), new Entry{this, item},
            [](gpointer data, GClosure*) { delete static_cast<Entry*>(data); }, G_CONNECT_DEFAULT);
        dbusmenu_menuitem_child_append(root, entry);
        // The root now holds the entry, so the local reference is dropped.
        g_object_unref(entry);
    }
    // Both handlers take a raw `this`, which relies on the destructor unreffing m_menuServer along
    // with its root.
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(&TrayItemCallbacks::aboutToShow), this);
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(&TrayItemCallbacks::menuEvent), this);
    // The server takes the new root and lets the old menu go.
    dbusmenu_server_set_root(m_menuServer, root);
    // The server keeps its own reference to the root.
    g_object_unref(root);
}

GVariant* TrayItem::pixmapsOf(const std::vector<ports::RgbaImage>& sizes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& image : sizes) {
        const std::size_t count =
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
        // The pixel count must match exactly; a 2×1 image needs 8 bytes, and anything else, or a
        // zero or negative size, is skipped without an entry.
        if (image.width <= 0 || image.height <= 0 || image.pixels.size() != count * 4) {
            continue;
        }
        // RGBA to ARGB, network byte order.
        auto* argb = static_cast<guint8*>(g_malloc(count * 4));
        // An RGBA pixel (10, 20, 30, 255) is written as 255, 10, 20, 30, which is alpha first in
        // big-endian order.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* px = &image.pixels[i * 4];
            argb[i * 4] = px[3];
            argb[i * 4 + 1] = px[0];
            argb[i * 4 + 2] = px[1];
            argb[i * 4 + 3] = px[2];
        }
        // The variant takes ownership of the buffer and frees it with g_free when the variant goes
        // away.
        GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, count * 4, TRUE, g_free, argb);
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, bytes);
    }
    // Returns a floating array, which is empty when no image was valid.
    return g_variant_builder_end(&builder);
}

void TrayItem::setIcon(GVariant* pixmaps) {
    // The item takes over the caller's reference and drops the one to the previous icon.
    if (m_pixmaps != nullptr) {
        g_variant_unref(m_pixmaps);
    }
    m_pixmaps = pixmaps;
    // Once a pixmap is set, IconName reads as empty, so hosts that read again after NewIcon use
    // the pixmaps.
    emitSignal("NewIcon", nullptr);
}

void TrayItem::setText(const ports::TrayText& text) {
    // The changes are worked out before m_text is overwritten, and each signal is sent on its own;
    // for example, changing only `attention` sends just NewStatus.
    const bool labelChanged = text.label != m_text.label || text.labelGuide != m_text.labelGuide;
    const bool tooltipChanged =
        text.tooltipTitle != m_text.tooltipTitle || text.tooltipText != m_text.tooltipText;
    const bool statusChanged = text.attention != m_text.attention;
    m_text = text;
    if (statusChanged) {
        emitSignal("NewStatus", g_variant_new("(s)", m_text.attention ? "NeedsAttention" : "Active"));
    }
    if (labelChanged) {
        emitSignal("XAyatanaNewLabel",
                   g_variant_new("(ss)", m_text.label.c_str(), m_text.labelGuide.c_str()));
    }
    if (tooltipChanged) {
        emitSignal("NewToolTip", nullptr);
    }
}

}  // namespace kelvora::shell
