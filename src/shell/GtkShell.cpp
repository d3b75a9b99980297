#include "shell/GtkShell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/Log.h"
#include "shell/AssetTable.h"
#include "shell/Bridge.h"

namespace kelvora::shell {

/// One window, its web view and the state of the page shown in it.
struct GtkShell::View {
    GtkShell* shell = nullptr;
    WindowSettings settings;
    GtkWindow* window = nullptr;
    WebKitWebView* webView = nullptr;
    WebKitUserContentManager* content = nullptr;
    /// Counts page loads: an answer for a call of an earlier page is dropped.
    std::uint64_t page = 0;
    /// Reloads after the web process ended, within the current minute.
    int reloads = 0;
    gint64 reloadWindowStart = 0;
    /// The latest once-a-second event withheld while the window was hidden, by event name: a
    /// hidden page does no work each second, and is brought up to date when it is shown.
    std::map<std::string, std::string, std::less<>> withheld;
    /// The page of a window hidden at start, loaded once the shown window's page is in (or when
    /// this window is shown first): the visible page does not share the start-up with them.
    std::string deferredUri;
};

namespace {

template <typename Fn>
void connect(gpointer instance, const char* signal, Fn* handler, gpointer data) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                          G_CONNECT_DEFAULT);
}

struct MainTask {
    std::function<void()> task;
};

gboolean runMainTask(gpointer data) {
    static_cast<MainTask*>(data)->task();
    return G_SOURCE_REMOVE;
}

void deleteMainTask(gpointer data) {
    delete static_cast<MainTask*>(data);
}

Rect workAreaOf(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return {};
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

/// The work area of the monitor a window opens on: the one under its saved position, else the
/// primary one, else the first (in the toolkit's scaled pixels).
Rect workAreaFor(const std::optional<SavedPlacement>& saved) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return {};
    }
    if (saved) {
        return workAreaOf(gdk_display_get_monitor_at_point(display, saved->x, saved->y));
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return workAreaOf(monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0));
}

std::vector<Rect> allWorkAreas() {
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        areas.push_back(workAreaOf(gdk_display_get_monitor(display, i)));
    }
    return areas;
}

GtkMessageType messageType(const std::string& kind) {
    if (kind == "warning") {
        return GTK_MESSAGE_WARNING;
    }
    if (kind == "error") {
        return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

std::string stringArg(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

/// The GTK and WebKit signal handlers, with the shell's private parts in reach.
struct Callbacks {
    static void scriptMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                              gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* json = jsc_value_to_json(value, 0);
        if (json == nullptr) {
            return;
        }
        std::string text(json);
        g_free(json);
        view->shell->onMessage(*view, text);
    }

    static gboolean decidePolicy(WebKitWebView* /*webView*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            log::warn("Shell: a page of window \"" + view->settings.label +
                      "\" asked for a new window: refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri != nullptr && bridge::navigationAllowed(uri, view->shell->m_config.devOrigin)) {
            return FALSE;  // the default: go ahead
        }
        log::warn("Shell: navigation of window \"" + view->settings.label + "\" away from the app refused: " +
                  (uri != nullptr ? std::string(uri) : std::string("(none)")));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean deleteEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        view->shell->closeRequested(*view);
        return TRUE;
    }

    static gboolean configureEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        view->shell->placementChanged(*view);
        return FALSE;  // the toolkit's own handling goes on
    }

    static gboolean writePlacements(gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        shell->m_placementWrite = 0;
        shell->savePlacements();
        return G_SOURCE_REMOVE;
    }

    static void windowDestroyed(GtkWidget* /*widget*/, gpointer data) {
        // Only the X server or a broken session destroys a window: the app goes on without it.
        auto* view = static_cast<GtkShell::View*>(data);
        log::error("Shell: window \"" + view->settings.label + "\" was destroyed");
        view->window = nullptr;
        view->webView = nullptr;
        std::lock_guard lock(view->shell->m_labelsMutex);
        auto& labels = view->shell->m_labels;
        labels.erase(std::remove(labels.begin(), labels.end(), view->settings.label), labels.end());
    }

    static void windowShown(GtkWidget* /*widget*/, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        view->shell->loadDeferred(*view);
        auto withheld = std::move(view->withheld);
        view->withheld.clear();
        for (const auto& [event, script] : withheld) {
            view->shell->sendToView(*view, script);
        }
    }

    static void activeChanged(GtkWindow* window, GParamSpec* /*pspec*/, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        const bool active = gtk_window_is_active(window) != FALSE;
        view->shell->sendToView(*view, bridge::eventScript("window-focus", active));
        if (active) {
            for (auto& other : view->shell->m_views) {
                view->shell->sendToView(*other, bridge::eventScript("app-focus", view->settings.label));
            }
        }
    }

    static void loadChanged(WebKitWebView* /*webView*/, WebKitLoadEvent event, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            ++view->page;
        } else if (event == WEBKIT_LOAD_FINISHED) {
            log::info("Shell: window \"" + view->settings.label + "\" loaded its page");
            view->shell->loadDeferredPages();
        }
    }

    static void processTerminated(WebKitWebView* /*webView*/, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        const gint64 now = g_get_monotonic_time();
        if (now - view->reloadWindowStart > 60 * G_USEC_PER_SEC) {
            view->reloadWindowStart = now;
            view->reloads = 0;
        }
        const bool reload = ++view->reloads <= 3;  // no endless loop when the page itself kills it
        log::error("Shell: the web process of window \"" + view->settings.label + "\" ended (" +
                   (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated") + ")" +
                   (reload ? "; reloading" : "; not reloading again within a minute"));
        if (reload) {
            webkit_web_view_reload(view->webView);
        }
    }

    static gboolean loadFailed(WebKitWebView* /*webView*/, WebKitLoadEvent /*event*/, gchar* uri,
                               GError* error, gpointer data) {
        auto* view = static_cast<GtkShell::View*>(data);
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
            !g_error_matches(error, WEBKIT_POLICY_ERROR,
                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            log::error("Shell: window \"" + view->settings.label + "\" could not load " +
                       (uri != nullptr ? uri : "") + ": " + error->message);
        }
        view->shell->loadDeferredPages();
        return FALSE;
    }

    static gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
        return TRUE;  // no reload, back or inspector entries in the app's windows
    }

    static WebKitWebView* automationCreateView(WebKitAutomationSession* /*session*/, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        GtkShell::View* main = shell->findView("main");
        return main != nullptr ? main->webView : nullptr;  // null (no view) once it was destroyed
    }

    static void automationStarted(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                                  gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kelvora");
        webkit_application_info_set_version(info, 3, 5, 12);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        connect(session, "create-web-view", &automationCreateView, shell);
        log::info("Shell: automation session started");
    }

    static void schemeRequest(WebKitURISchemeRequest* request, gpointer /*data*/) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const auto origin = bridge::originOf(uri != nullptr ? uri : "");
        const Asset* asset = origin && *origin == bridge::kAppOrigin
                                 ? findAsset(webkit_uri_scheme_request_get_path(request))
                                 : nullptr;
        bool ok = asset != nullptr;
        std::string body = ok ? decompress(*asset, ok) : std::string();
        if (!ok) {
            GError* error =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(body.size());
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        const std::string mime(asset->mimeType);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static void messageBoxResponse(GtkDialog* dialog, gint /*response*/, gpointer data) {
        auto* reply = static_cast<Reply*>(data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        (*reply)(true, nullptr);
        delete reply;
    }
};

namespace {

// What preferCpuRendering() set, to be taken back once the web context exists.
bool g_setToolkitGl = false;
bool g_setEglVendors = false;

}  // namespace

void GtkShell::preferCpuRendering() {
    // GDK reads this once, when it opens the display: no GLX visual search, no GL driver.
    if (std::getenv("GDK_GL") == nullptr) {
        g_setToolkitGl = setenv("GDK_GL", "disable", 0) == 0;
    }
    // The GL dispatcher finds no driver in an empty list when the web context probes for one here:
    // pages still come through, in shared memory. Whoever chose drivers themselves keeps their choice.
    if (std::getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr &&
        std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr) {
        g_setEglVendors = setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0) == 0;
    }
}

GtkShell::GtkShell(GtkApplication* application, ShellConfig config)
    : m_application(application), m_config(std::move(config)), m_mainThread(std::this_thread::get_id()) {
    // One web context for every window: one network process, one cache, one app scheme.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    m_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    // The web engine's processes start later, from this environment, and need the GL driver; so do
    // the programs the app opens. Only GLib's own threads run yet, and none of them reads these.
    if (g_setToolkitGl) {
        unsetenv("GDK_GL");
    }
    if (g_setEglVendors) {
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    if (!m_config.placementFile.empty()) {
        m_placements = PlacementFile(m_config.placementFile).load();
    }
}

GtkShell::~GtkShell() {
    if (m_placementWrite != 0) {
        g_source_remove(m_placementWrite);
        m_placementWrite = 0;
        savePlacements();
    }
    removeTray();
}

void GtkShell::closeRequested(View& view) {
    // Closing a window hides it; the app lives on in its tray item. Without a tray host nothing
    // would bring the main window back, so it is minimised instead, and its page says once that the
    // app keeps running.
    if (view.settings.label == "main" && !trayHostPresent()) {
        gtk_window_iconify(view.window);
        log::console("Shell: no tray host on the session bus: the main window is minimised, not hidden");
        if (!m_toldKeepsRunning) {
            m_toldKeepsRunning = true;
            emit("keeps-running", nullptr);
        }
        return;
    }
    if (!applyWindowAction(view, ports::WindowAction::Hide)) {
        log::error("Shell: window \"" + view.settings.label + "\" could not be hidden");
    }
}

bool GtkShell::trayHostPresent() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

void GtkShell::placementChanged(View& view) {
    GtkWindow* window = view.window;
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) {
        return;
    }
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    constexpr auto kNotPlaced = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                                GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if (gdkWindow == nullptr || (gdk_window_get_state(gdkWindow) & kNotPlaced) != 0) {
        return;
    }
    SavedPlacement now;
    gtk_window_get_position(window, &now.x, &now.y);
    gtk_window_get_size(window, &now.width, &now.height);
    auto& kept = m_placements[view.settings.label];
    if (kept == now) {
        return;
    }
    kept = now;
    if (m_placementWrite == 0 && !m_config.placementFile.empty()) {
        m_placementWrite = g_timeout_add(500, &Callbacks::writePlacements, this);
    }
}

void GtkShell::savePlacements() {
    if (!m_config.placementFile.empty() && !PlacementFile(m_config.placementFile).save(m_placements)) {
        log::warn("Shell: the window sizes could not be written to " + m_config.placementFile.string());
    }
}

void GtkShell::setCommandHandler(CommandHandler handler) {
    m_commands = std::move(handler);
}

void GtkShell::setTrayHandler(std::function<void(const std::string& id)> handler) {
    m_trayHandler = std::move(handler);
}

void GtkShell::setRestartHandler(std::function<void(const std::vector<std::string>& args)> handler) {
    m_restartHandler = std::move(handler);
}

void GtkShell::start(const std::vector<WindowSettings>& windows) {
    auto* context = WEBKIT_WEB_CONTEXT(m_context);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, "app", reinterpret_cast<WebKitURISchemeRequestCallback>(&Callbacks::schemeRequest), this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (m_config.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        connect(context, "automation-started", &Callbacks::automationStarted, this);
    }

    {
        std::lock_guard lock(m_labelsMutex);
        for (const auto& settings : windows) {
            m_labels.push_back(settings.label);
        }
    }
    for (const auto& settings : windows) {
        createView(settings);
    }

    m_tray = std::make_unique<TrayItem>(m_config.trayId, m_config.trayTitle, m_config.fallbackIconName,
                                        [this](const std::string& id) {
                                            if (m_trayHandler) {
                                                m_trayHandler(id);
                                            }
                                        });
}

void GtkShell::createView(const WindowSettings& settings) {
    auto view = std::make_unique<View>();
    view->shell = this;
    view->settings = settings;

    view->content = webkit_user_content_manager_new();
    const std::string origin = m_config.serviceOrigin;
    WebKitUserScript* script = webkit_user_script_new(
        bridge::injectedScript(settings.label, m_config.version, origin).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, script);
    webkit_user_script_unref(script);
    const std::string handler(bridge::kHandlerName);
    connect(view->content, ("script-message-received::" + handler).c_str(), &Callbacks::scriptMessage,
            view.get());
    webkit_user_content_manager_register_script_message_handler(view->content, handler.c_str());

    // The first view owns the web process; the others are related to it and share it. Under
    // automation every view is controlled by it, so that WebDriver reaches each window; the main
    // view is the one a new session is given.
    const gboolean automated = m_config.automation ? TRUE : FALSE;
    GObject* object = nullptr;
    if (m_views.empty()) {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                       view->content, "is-controlled-by-automation", automated, nullptr));
    } else {
        // A related view is controlled by automation when the first one is.
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_views.front()->webView,
                                       "user-content-manager", view->content, nullptr));
    }
    view->webView = WEBKIT_WEB_VIEW(object);
    g_object_unref(view->content);  // the view holds it

    WebKitSettings* engine = webkit_web_view_get_settings(view->webView);
    webkit_settings_set_enable_page_cache(engine, FALSE);
    // The pages are a few small panels: painting them on the CPU is cheap, while compositing on
    // the GPU (or on the software GL of a machine without one) doubles the web process's memory
    // and costs a frame of GL work for each second's change of the time.
    webkit_settings_set_hardware_acceleration_policy(engine, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nothing the interface does needs media, WebGL or storage databases.
    webkit_settings_set_enable_webgl(engine, FALSE);
    webkit_settings_set_enable_webaudio(engine, FALSE);
    webkit_settings_set_enable_media(engine, FALSE);
    webkit_settings_set_enable_media_stream(engine, FALSE);
    webkit_settings_set_enable_webrtc(engine, FALSE);
    webkit_settings_set_enable_html5_database(engine, FALSE);
    webkit_settings_set_enable_smooth_scrolling(engine, FALSE);
    webkit_settings_set_enable_developer_extras(engine, m_config.devOrigin.empty() ? FALSE : TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(engine, FALSE);
    if (const char* console = std::getenv("KELVORA_CONSOLE_STDOUT"); console != nullptr && *console == '1') {
        webkit_settings_set_enable_write_console_messages_to_stdout(engine, TRUE);
    }

    connect(view->webView, "decide-policy", &Callbacks::decidePolicy, view.get());
    connect(view->webView, "load-changed", &Callbacks::loadChanged, view.get());
    connect(view->webView, "load-failed", &Callbacks::loadFailed, view.get());
    connect(view->webView, "web-process-terminated", &Callbacks::processTerminated, view.get());
    if (m_config.devOrigin.empty()) {
        connect(view->webView, "context-menu", &Callbacks::suppressContextMenu, view.get());
    }

    GtkWidget* window = gtk_application_window_new(m_application);
    view->window = GTK_WINDOW(window);
    gtk_window_set_title(view->window, settings.title.c_str());
    // The configured size, or the one the window had last time, made to fit the screen's work area
    // (at a scale factor of 2 a 1080-line screen has 540 lines to give).
    std::optional<SavedPlacement> saved;
    if (auto found = m_placements.find(settings.label); found != m_placements.end()) {
        saved = found->second;
    }
    const Placement placement =
        placeWindow({settings.width, settings.height}, {settings.minWidth, settings.minHeight},
                    settings.resizable, saved, workAreaFor(saved), allWorkAreas());
    gtk_window_set_default_size(view->window, placement.size.width, placement.size.height);
    if (settings.resizable && placement.minimum.width > 0 && placement.minimum.height > 0) {
        GdkGeometry hints{};
        hints.min_width = placement.minimum.width;
        hints.min_height = placement.minimum.height;
        gtk_window_set_geometry_hints(view->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(view->window, settings.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(view->window, settings.closable ? TRUE : FALSE);
    if (placement.position) {
        gtk_window_move(view->window, placement.position->first, placement.position->second);
    } else if (settings.centred) {
        gtk_window_set_position(view->window, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->webView));
    gtk_widget_show(GTK_WIDGET(view->webView));
    gtk_widget_realize(window);
    if (!settings.minimizable) {
        // With GDK_FUNC_ALL the listed functions are the ones taken away.
        gdk_window_set_functions(gtk_widget_get_window(window),
                                 static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE |
                                                            (settings.closable ? 0 : GDK_FUNC_CLOSE)));
    }
    connect(window, "delete-event", &Callbacks::deleteEvent, view.get());
    connect(window, "configure-event", &Callbacks::configureEvent, view.get());
    connect(window, "destroy", &Callbacks::windowDestroyed, view.get());
    connect(window, "notify::is-active", &Callbacks::activeChanged, view.get());
    connect(window, "show", &Callbacks::windowShown, view.get());

    const std::string base =
        m_config.devOrigin.empty() ? std::string(bridge::kAppOrigin) : m_config.devOrigin;
    const std::string uri = base + settings.path;
    const bool shownBefore = std::any_of(m_views.begin(), m_views.end(),
                                         [](const auto& other) { return other->settings.visibleAtStart; });
    if (settings.visibleAtStart || !shownBefore) {
        webkit_web_view_load_uri(view->webView, uri.c_str());
    } else {
        view->deferredUri = uri;
    }
    if (settings.visibleAtStart) {
        gtk_widget_show(window);
    }
    m_views.push_back(std::move(view));
}

void GtkShell::loadDeferred(View& view) {
    if (view.deferredUri.empty() || view.webView == nullptr) {
        return;
    }
    const std::string uri = std::move(view.deferredUri);
    view.deferredUri.clear();
    webkit_web_view_load_uri(view.webView, uri.c_str());
}

void GtkShell::loadDeferredPages() {
    for (auto& view : m_views) {
        loadDeferred(*view);
    }
}

GtkShell::View* GtkShell::findView(std::string_view label) {
    for (auto& view : m_views) {
        if (view->settings.label == label) {
            return view.get();
        }
    }
    return nullptr;
}

void GtkShell::presentMain() {
    if (View* main = findView("main")) {
        applyWindowAction(*main, ports::WindowAction::Show);
        applyWindowAction(*main, ports::WindowAction::Focus);
    }
}

void GtkShell::sendToView(View& view, const std::string& script) {
    if (view.webView == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(view.webView, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

Reply GtkShell::replyFor(View& view, std::uint64_t id) {
    const std::uint64_t page = view.page;
    View* target = &view;
    return [this, target, page, id](bool ok, const nlohmann::ordered_json& value) {
        auto deliver = [this, target, page, id, ok, value] {
            if (target->page == page) {
                sendToView(*target, bridge::replyScript(id, ok, value));
            }
        };
        if (onMainThread()) {
            deliver();
        } else {
            runOnMain(std::move(deliver));
        }
    };
}

void GtkShell::onMessage(View& view, const std::string& json) {
    // Only the app's own pages reach the core; the navigation policy keeps every frame of a window
    // on the app's origin, and the page shown must be on it too.
    const char* uri = view.webView != nullptr ? webkit_web_view_get_uri(view.webView) : nullptr;
    if (uri == nullptr || !bridge::isAppUri(uri, m_config.devOrigin)) {
        log::warn("Shell: a call from a page outside the app was dropped (window \"" + view.settings.label +
                  "\")");
        return;
    }
    const auto call = bridge::parseCall(json);
    if (!call) {
        log::warn("Shell: a malformed call was dropped (window \"" + view.settings.label + "\")");
        return;
    }
    Reply reply = replyFor(view, call->id);
    if (answerFacility(view, call->cmd, call->args, reply)) {
        return;
    }
    if (!m_commands) {
        reply(false, "command " + call->cmd + " not found");
        return;
    }
    m_commands(view.settings.label, call->cmd, call->args, std::move(reply));
}

bool GtkShell::answerFacility(View& view, const std::string& cmd, const nlohmann::json& args,
                              const Reply& reply) {
    static const std::map<std::string, ports::WindowAction, std::less<>> windowActions = {
        {"window:show", ports::WindowAction::Show},
        {"window:hide", ports::WindowAction::Hide},
        {"window:focus", ports::WindowAction::Focus},
        {"window:unminimize", ports::WindowAction::Unminimize}};
    if (cmd == "app:version") {
        reply(true, m_config.version);
    } else if (cmd == "window:label") {
        reply(true, view.settings.label);
    } else if (auto action = windowActions.find(cmd); action != windowActions.end()) {
        if (applyWindowAction(view, action->second)) {
            reply(true, nullptr);
        } else {
            reply(false, "the window could not be changed");
        }
    } else if (cmd == "dialog:message") {
        showMessageBox(view, args, reply);
    } else if (cmd == "app:restart") {
        runOnMain([this] { restart(); });
    } else {
        return false;
    }
    return true;
}

void GtkShell::showMessageBox(View& view, const nlohmann::json& args, Reply reply) {
    const std::string title = stringArg(args, "title");
    const std::string message = stringArg(args, "message");
    GtkWidget* dialog = gtk_message_dialog_new(
        view.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        messageType(stringArg(args, "kind")), GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Kelvora" : title.c_str());
    connect(dialog, "response", &Callbacks::messageBoxResponse, new Reply(std::move(reply)));
    log::console("Shell: message box \"" + title + "\": " + message);
    gtk_widget_show(dialog);
}

bool GtkShell::applyWindowAction(View& view, ports::WindowAction action) {
    GtkWindow* window = view.window;
    if (window == nullptr) {
        return false;
    }
    switch (action) {
        case ports::WindowAction::Show:
            gtk_widget_show(GTK_WIDGET(window));
            break;
        case ports::WindowAction::Hide:
            gtk_widget_hide(GTK_WIDGET(window));
            return gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE;
        case ports::WindowAction::Focus:
            gtk_window_present(window);
            break;
        case ports::WindowAction::Unminimize:
            gtk_window_deiconify(window);
            break;
    }
    return true;
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!bridge::deliverable(event)) {
        return;
    }
    auto script = std::make_shared<std::string>(bridge::eventScript(event, payload));
    auto deliver = [this, script, latestOnly = bridge::latestOnly(event), name = std::string(event)] {
        for (auto& view : m_views) {
            if (latestOnly && view->window != nullptr && !gtk_widget_get_visible(GTK_WIDGET(view->window))) {
                view->withheld[name] = *script;
                continue;
            }
            sendToView(*view, *script);
        }
    };
    if (onMainThread()) {
        deliver();
    } else {
        runOnMain(std::move(deliver));
    }
}

void GtkShell::runOnMain(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &runMainTask, new MainTask{std::move(task)}, &deleteMainTask);
}

bool GtkShell::window(std::string_view label, ports::WindowAction action) {
    if (onMainThread()) {
        View* view = findView(label);
        return view != nullptr && applyWindowAction(*view, action);
    }
    if (!hasWindow(label)) {
        return false;
    }
    // From another thread: carried out on the main thread in order; the caller does not wait.
    runOnMain([this, name = std::string(label), action] {
        if (View* view = findView(name); view != nullptr && !applyWindowAction(*view, action)) {
            log::error("Shell: window \"" + name + "\" could not be changed");
        }
    });
    return true;
}

bool GtkShell::hasWindow(std::string_view label) {
    std::lock_guard lock(m_labelsMutex);
    return std::find(m_labels.begin(), m_labels.end(), label) != m_labels.end();
}

void GtkShell::setTrayMenu(const std::vector<ports::MenuItem>& items) {
    auto apply = [this, items] {
        if (m_tray) {
            m_tray->setMenu(items);
        }
    };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

void GtkShell::setTrayIcon(const std::vector<ports::RgbaImage>& sizes) {
    if (!m_tray) {
        return;
    }
    // The pixels are converted on the caller's thread; only the switch happens on the main thread.
    GVariant* pixmaps = g_variant_ref_sink(TrayItem::pixmapsOf(sizes));
    auto apply = [this, pixmaps] { m_tray->setIcon(pixmaps); };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

void GtkShell::setTrayText(const ports::TrayText& text) {
    if (!m_tray) {
        return;
    }
    auto apply = [this, text] { m_tray->setText(text); };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

bool GtkShell::windowVisible(std::string_view label) {
    View* view = findView(label);
    if (view == nullptr || view->window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(view->window))) {
        return false;
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view->window));
    return surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

bool GtkShell::hasTray() {
    return m_tray != nullptr;
}

void GtkShell::removeTray() {
    if (m_tray) {
        m_tray->withdraw();
    }
}

void GtkShell::exit(int code) {
    removeTray();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void GtkShell::restart() {
    removeTray();
    std::vector<std::string> args;
    if (!m_config.argv.empty()) {
        args.assign(m_config.argv.begin() + 1, m_config.argv.end());
    }
    if (m_restartHandler) {
        m_restartHandler(args);
    } else {
        std::fflush(stdout);
        std::fflush(stderr);
        std::string self = "/proc/self/exe";
        std::vector<char*> words{self.data()};
        for (auto& arg : args) {
            words.push_back(arg.data());
        }
        words.push_back(nullptr);
        ::execv(self.c_str(), words.data());
    }
    log::consoleError("Shell: the restart failed; ending");
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace kelvora::shell
