#include "shell/WebViews.h"

#include <cstdlib>

#include "common/Log.h"
#include "shell/AssetTable.h"
#include "shell/Bridge.h"
#include "shell/PageSettings.h"

namespace kelvora::shell {

namespace {

// What the web and network processes may hold before they release memory (at a third of it they
// begin, at half of it they release all they can), and how often they look.
constexpr guint kEngineMemoryLimitMiB = 64;
constexpr gdouble kEngineMemoryPollSeconds = 30;

WebKitWebView* viewOf(const ShellWindow& window) {
    return WEBKIT_WEB_VIEW(window.webView);
}

}  // namespace

/// The web engine's signal handlers, with the private parts of WebViews in reach.
struct ViewCallbacks {
    static void scriptMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                              gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* json = jsc_value_to_json(value, 0);
        if (json == nullptr) {
            return;
        }
        std::string text(json);
        g_free(json);
        window->views->m_host.message(*window, text);
    }

    static gboolean decidePolicy(WebKitWebView* /*webView*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            log::warn("Shell: a page of window \"" + window->settings.label +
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
        if (uri != nullptr && bridge::navigationAllowed(uri, window->views->m_options.devOrigin)) {
            return FALSE;  // the default: go ahead
        }
        log::warn(
            "Shell: navigation of window \"" + window->settings.label +
            "\" away from the app refused: " + (uri != nullptr ? std::string(uri) : std::string("(none)")));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void loadChanged(WebKitWebView* /*webView*/, WebKitLoadEvent event, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            window->pageReady = false;
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            ++window->page;
        } else if (event == WEBKIT_LOAD_FINISHED) {
            log::info("Shell: window \"" + window->settings.label + "\" loaded its page");
            window->views->m_host.pageLoaded(*window);
        }
    }

    static void processTerminated(WebKitWebView* /*webView*/, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        const gint64 now = g_get_monotonic_time();
        if (now - window->reloadWindowStart > 60 * G_USEC_PER_SEC) {
            window->reloadWindowStart = now;
            window->reloads = 0;
        }
        const bool reload = ++window->reloads <= 3;  // no endless loop when the page itself kills it
        log::error("Shell: the web process of window \"" + window->settings.label + "\" ended (" +
                   (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated") + ")" +
                   (reload ? "; reloading" : "; not reloading again within a minute"));
        if (reload) {
            webkit_web_view_reload(viewOf(*window));
        }
    }

    static gboolean loadFailed(WebKitWebView* /*webView*/, WebKitLoadEvent /*event*/, gchar* uri,
                               GError* error, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
            !g_error_matches(error, WEBKIT_POLICY_ERROR,
                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            log::error("Shell: window \"" + window->settings.label + "\" could not load " +
                       (uri != nullptr ? uri : "") + ": " + error->message);
        }
        return FALSE;
    }

    static gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
        return TRUE;  // no reload, back or inspector entries in the app's windows
    }

    static WebKitWebView* automationCreateView(WebKitAutomationSession* /*session*/, gpointer data) {
        return static_cast<WebViews*>(data)->automationView();
    }

    static void automationStarted(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                                  gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kelvora");
        webkit_application_info_set_version(info, 3, 5, 12);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        connectSignal(session, "create-web-view", &automationCreateView, data);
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
};

WebViews::WebViews(Options options, PageHost& host)
    : m_options(std::move(options)), m_host(host), m_windows(host.windows()) {
    makeContext();
}

WebViews::~WebViews() = default;

void WebViews::makeContext() {
    // The web and network processes give memory back (caches, the script heap's free space) once
    // they hold more than a few tens of MiB, looking every half minute.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kEngineMemoryLimitMiB);
    webkit_memory_pressure_settings_set_poll_interval(pressure, kEngineMemoryPollSeconds);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    // One web context for every window: one network process, one cache, one app scheme.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    m_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        m_context, "app", reinterpret_cast<WebKitURISchemeRequestCallback>(&ViewCallbacks::schemeRequest),
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(m_context, TRUE);
        connectSignal(m_context, "automation-started", &ViewCallbacks::automationStarted, this);
    }
}

bool WebViews::releaseContextWhenIdle() {
    // The context keeps the network process running: with no page left it goes too, and the next
    // page gets a new one. An automation session belongs to its context, which then stays.
    if (m_context == nullptr || m_options.automation) {
        return false;
    }
    for (const auto& window : m_windows) {
        if (window->webView != nullptr) {
            return false;
        }
    }
    g_object_unref(m_context);
    m_context = nullptr;
    log::info("Shell: no page is left: the web engine's processes end");
    return true;
}

void WebViews::open(ShellWindow& window) {
    window.views = this;
    if (window.webView != nullptr || window.window == nullptr) {
        return;
    }
    if (m_context == nullptr) {
        makeContext();
    }
    const WindowSettings& settings = window.settings;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge::injectedScript(settings.label, m_options.version, m_options.serviceOrigin).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(bridge::kHandlerName);
    connectSignal(content, ("script-message-received::" + handler).c_str(), &ViewCallbacks::scriptMessage,
                  &window);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    // The first view starts the web process; the others are related to it and share it (a view
    // made while none exists starts it again). Under automation every view is controlled by it, so
    // that WebDriver reaches each window; the main view is the one a new session is given.
    const gboolean automated = m_options.automation ? TRUE : FALSE;
    WebKitWebView* related = nullptr;
    for (const auto& other : m_windows) {
        if (other.get() != &window && other->webView != nullptr) {
            related = viewOf(*other);
            break;
        }
    }
    GObject* object = nullptr;
    if (related == nullptr) {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                       content, "is-controlled-by-automation", automated, nullptr));
    } else {
        // A related view is controlled by automation when the first one is.
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                       content, nullptr));
    }
    WebKitWebView* view = WEBKIT_WEB_VIEW(object);
    window.webView = GTK_WIDGET(view);
    g_object_unref(content);  // the view holds it

    WebKitSettings* engine = webkit_web_view_get_settings(view);
    applyPageSettings(engine);
    webkit_settings_set_enable_developer_extras(engine, m_options.devOrigin.empty() ? FALSE : TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(engine, FALSE);
    if (const char* console = std::getenv("KELVORA_CONSOLE_STDOUT"); console != nullptr && *console == '1') {
        webkit_settings_set_enable_write_console_messages_to_stdout(engine, TRUE);
    }

    connectSignal(view, "decide-policy", &ViewCallbacks::decidePolicy, &window);
    connectSignal(view, "load-changed", &ViewCallbacks::loadChanged, &window);
    connectSignal(view, "load-failed", &ViewCallbacks::loadFailed, &window);
    connectSignal(view, "web-process-terminated", &ViewCallbacks::processTerminated, &window);
    if (m_options.devOrigin.empty()) {
        connectSignal(view, "context-menu", &ViewCallbacks::suppressContextMenu, &window);
    }
    gtk_container_add(GTK_CONTAINER(window.window), window.webView);
    gtk_widget_show(window.webView);

    const std::string base =
        m_options.devOrigin.empty() ? std::string(bridge::kAppOrigin) : m_options.devOrigin;
    const std::string uri = base + settings.path;
    window.pageReady = false;
    webkit_web_view_load_uri(view, uri.c_str());
    log::info("Shell: window \"" + settings.label + "\" got a web view");
}

void WebViews::close(ShellWindow& window) {
    if (window.webView == nullptr) {
        return;
    }
    WebKitWebView* view = viewOf(window);
    window.webView = nullptr;
    window.pageReady = false;
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), &window);
    g_signal_handlers_disconnect_by_data(view, &window);
    gtk_widget_destroy(GTK_WIDGET(view));
}

void WebViews::send(ShellWindow& window, const PageCall& call) {
    if (window.webView == nullptr) {
        return;
    }
    // The function's text never changes, so the engine compiles it once; the values come as data.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "receiver", "s", call.receiver.c_str());
    g_variant_dict_insert(&arguments, "values", "s", call.arguments.c_str());
    webkit_web_view_call_async_javascript_function(viewOf(window), bridge::kPageCallFunction, -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

bool WebViews::showsAppPage(const ShellWindow& window) const {
    // Only the app's own pages reach the core; the navigation policy keeps every frame of a window
    // on the app's origin, and the page shown must be on it too.
    const char* uri = window.webView != nullptr ? webkit_web_view_get_uri(viewOf(window)) : nullptr;
    return uri != nullptr && bridge::isAppUri(uri, m_options.devOrigin);
}

WebKitWebView* WebViews::automationView() {
    // A session may begin before the main window is first shown: its page is made for it.
    ShellWindow* main = m_host.openForAutomation();
    return main != nullptr && main->webView != nullptr ? viewOf(*main) : nullptr;  // null once destroyed
}

}  // namespace kelvora::shell
