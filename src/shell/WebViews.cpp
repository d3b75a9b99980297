#include "shell/WebViews.h"

#include <cstdlib>

#include "common/Log.h"
#include "shell/AssetTable.h"
#include "shell/Bridge.h"

namespace kelvora::shell {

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
        window->views->m_onMessage(*window, text);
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
        if (event == WEBKIT_LOAD_COMMITTED) {
            ++window->page;
        } else if (event == WEBKIT_LOAD_FINISHED) {
            log::info("Shell: window \"" + window->settings.label + "\" loaded its page");
            window->views->loadDeferredPages();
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
            webkit_web_view_reload(window->webView);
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
        window->views->loadDeferredPages();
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

WebViews::WebViews(Options options, const std::vector<std::unique_ptr<ShellWindow>>& windows,
                   MessageHandler onMessage)
    : m_options(std::move(options)), m_windows(windows), m_onMessage(std::move(onMessage)) {
    // One web context for every window: one network process, one cache, one app scheme.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    m_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
}

WebViews::~WebViews() = default;

void WebViews::start() {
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

void WebViews::attach(ShellWindow& window) {
    const WindowSettings& settings = window.settings;
    window.views = this;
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

    // The first view owns the web process; the others are related to it and share it. Under
    // automation every view is controlled by it, so that WebDriver reaches each window; the main
    // view is the one a new session is given.
    const gboolean automated = m_options.automation ? TRUE : FALSE;
    WebKitWebView* related = nullptr;
    for (const auto& other : m_windows) {
        if (other.get() != &window && other->webView != nullptr) {
            related = other->webView;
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
    window.webView = WEBKIT_WEB_VIEW(object);
    g_object_unref(content);  // the view holds it

    WebKitSettings* engine = webkit_web_view_get_settings(window.webView);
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
    webkit_settings_set_enable_developer_extras(engine, m_options.devOrigin.empty() ? FALSE : TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(engine, FALSE);
    if (const char* console = std::getenv("KELVORA_CONSOLE_STDOUT"); console != nullptr && *console == '1') {
        webkit_settings_set_enable_write_console_messages_to_stdout(engine, TRUE);
    }

    connectSignal(window.webView, "decide-policy", &ViewCallbacks::decidePolicy, &window);
    connectSignal(window.webView, "load-changed", &ViewCallbacks::loadChanged, &window);
    connectSignal(window.webView, "load-failed", &ViewCallbacks::loadFailed, &window);
    connectSignal(window.webView, "web-process-terminated", &ViewCallbacks::processTerminated, &window);
    if (m_options.devOrigin.empty()) {
        connectSignal(window.webView, "context-menu", &ViewCallbacks::suppressContextMenu, &window);
    }
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.webView));
    gtk_widget_show(GTK_WIDGET(window.webView));

    const std::string base =
        m_options.devOrigin.empty() ? std::string(bridge::kAppOrigin) : m_options.devOrigin;
    const std::string uri = base + settings.path;
    bool shownBefore = false;  // a window before this one is shown at start
    for (const auto& other : m_windows) {
        if (other.get() == &window) {
            break;
        }
        shownBefore = shownBefore || other->settings.visibleAtStart;
    }
    if (settings.visibleAtStart || !shownBefore) {
        webkit_web_view_load_uri(window.webView, uri.c_str());
    } else {
        window.deferredUri = uri;
    }
}

void WebViews::shown(ShellWindow& window) {
    loadDeferred(window);
    auto withheld = std::move(window.withheld);
    window.withheld.clear();
    for (const auto& [event, script] : withheld) {
        send(window, script);
    }
}

void WebViews::broadcast(const std::string& name, const std::string& script, bool latestOnly) {
    for (const auto& window : m_windows) {
        if (latestOnly && window->window != nullptr && !window->shown()) {
            window->withheld[name] = script;
            continue;
        }
        send(*window, script);
    }
}

void WebViews::send(ShellWindow& window, const std::string& script) {
    if (window.webView == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(window.webView, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebViews::showsAppPage(const ShellWindow& window) const {
    // Only the app's own pages reach the core; the navigation policy keeps every frame of a window
    // on the app's origin, and the page shown must be on it too.
    const char* uri = window.webView != nullptr ? webkit_web_view_get_uri(window.webView) : nullptr;
    return uri != nullptr && bridge::isAppUri(uri, m_options.devOrigin);
}

WebKitWebView* WebViews::automationView() {
    ShellWindow* main = find("main");
    return main != nullptr ? main->webView : nullptr;  // null (no view) once it was destroyed
}

void WebViews::loadDeferred(ShellWindow& window) {
    if (window.deferredUri.empty() || window.webView == nullptr) {
        return;
    }
    const std::string uri = std::move(window.deferredUri);
    window.deferredUri.clear();
    webkit_web_view_load_uri(window.webView, uri.c_str());
}

void WebViews::loadDeferredPages() {
    for (const auto& window : m_windows) {
        loadDeferred(*window);
    }
}

ShellWindow* WebViews::find(std::string_view label) const {
    for (const auto& window : m_windows) {
        if (window->settings.label == label) {
            return window.get();
        }
    }
    return nullptr;
}

}  // namespace kelvora::shell
