#include "shell/WindowHost.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "common/Log.h"
#include "shell/MessageBox.h"
#include "shell/Pages.h"
#include "shell/ShellWindow.h"
#include "shell/WindowPlacements.h"

namespace kelvora::shell {

namespace {

// What preferCpuRendering() set, to be taken back once the toolkit is up.
bool g_setToolkitGl = false;
bool g_setEglVendors = false;

}  // namespace

void WindowHost::preferCpuRendering() {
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
    // The web engine is loaded, and asks the dispatcher for a display, long after these variables
    // were taken back. The dispatcher reads its list of drivers once, at its first use: used now,
    // with the list empty, it keeps finding none for the life of the process.
    if (g_setEglVendors) {
        if (void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
            using GetDisplay = void* (*)(void*);
            if (auto getDisplay = reinterpret_cast<GetDisplay>(dlsym(egl, "eglGetDisplay"))) {
                getDisplay(nullptr);  // the default display: none, as no driver is listed
            }
        }
    }
}

WindowHost::WindowHost(GtkApplication* application, WindowHostConfig config, WindowHostEvents events)
    : m_application(application), m_config(std::move(config)), m_events(std::move(events)) {
    m_views = std::make_unique<Pages>(
        Pages::Options{m_config.version, m_config.serviceOrigin, m_config.devOrigin, m_config.automation,
                       m_config.pageGraceSeconds},
        m_windows, [this](ShellWindow& window, const std::string& json) { onMessage(window, json); },
        [this](const std::string& why) {
            if (m_events.engineFailed) {
                m_events.engineFailed(why);
            }
            // Said once, plainly; the tray item and the tracking behind it go on.
            showMessageBox(nullptr,
                           {{"title", "Kelvora cannot show its windows"},
                            {"kind", "error"},
                            {"message", "Kelvora's windows cannot be shown: " + why +
                                            ".\n\nTracking from the tray menu goes on. Installing Kelvora "
                                            "again should bring the windows back."}},
                           [this](bool, const nlohmann::ordered_json&) { checkIdleSoon(); });
        },
        [this] { checkIdleSoon(); });
    // A WebDriver session reaches the app through the web context's automation: it must exist
    // before the driver connects.
    if (m_config.automation) {
        m_views->loadEngine();
    }
    // The web engine's processes start later, from this environment, and need the GL driver. Only
    // GLib's own threads run yet, and none of them reads these.
    if (g_setToolkitGl) {
        unsetenv("GDK_GL");
    }
    if (g_setEglVendors) {
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    m_placements = std::make_unique<WindowPlacements>(m_config.placementFile);
}

WindowHost::~WindowHost() {
    if (m_idleCheck != 0) {
        g_source_remove(m_idleCheck);
    }
    m_placements.reset();
}

void WindowHost::closeRequested(ShellWindow& view) {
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

bool WindowHost::trayHostPresent() {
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

void WindowHost::start(const std::vector<WindowSettings>& windows,
                       const std::map<std::string, std::vector<bridge::HeldEvent>>& held) {
    for (const auto& settings : windows) {
        createWindow(settings);
        if (auto events = held.find(settings.label); events != held.end()) {
            m_views->seed(*m_windows.back(), events->second);
        }
    }
}

void WindowHost::loadEngine() {
    m_views->loadEngine();
}

ShellWindow* WindowHost::findWindow(std::string_view label) {
    for (auto& window : m_windows) {
        if (window->settings.label == label) {
            return window.get();
        }
    }
    return nullptr;
}

void WindowHost::preparePage(std::string_view label) {
    if (ShellWindow* window = findWindow(label)) {
        m_views->prepare(*window);
    }
}

bool WindowHost::window(std::string_view label, ports::WindowAction action) {
    ShellWindow* view = findWindow(label);
    const bool done = view != nullptr && applyWindowAction(*view, action);
    if (view != nullptr) {
        reportState(*view);
        checkIdleSoon();
    }
    return done;
}

bool WindowHost::applyWindowAction(ShellWindow& view, ports::WindowAction action) {
    if (view.lost) {
        return false;
    }
    switch (action) {
        case ports::WindowAction::Show:
            // The page starts loading before the window is drawn; without a page (no web engine)
            // the window would be empty and is not shown. A window without its GTK window gets it.
            if (!m_views->open(view)) {
                return false;
            }
            gtk_widget_show(GTK_WIDGET(view.window));
            break;
        case ports::WindowAction::Hide:
            if (view.window != nullptr) {  // else hidden already, its GTK window let go
                gtk_widget_hide(GTK_WIDGET(view.window));
            }
            return !view.shown();
        case ports::WindowAction::Focus:
            // Presenting shows a hidden window too: never without its page.
            if (!m_views->open(view)) {
                return false;
            }
            gtk_window_present(view.window);
            break;
        case ports::WindowAction::Unminimize:
            if (view.window != nullptr) {  // a window without its GTK window is hidden, not minimised
                gtk_window_deiconify(view.window);
            }
            break;
    }
    return true;
}

void WindowHost::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (bridge::deliverable(event)) {
        m_views->broadcast(std::string(event), payload, bridge::latestOnly(event));
    }
}

std::map<std::string, std::vector<bridge::HeldEvent>> WindowHost::handover() {
    std::map<std::string, std::vector<bridge::HeldEvent>> out;
    for (auto& window : m_windows) {
        if (auto events = m_views->handover(*window); !events.empty()) {
            out[window->settings.label] = std::move(events);
        }
    }
    return out;
}

void WindowHost::reportState(ShellWindow& view) {
    bool visible = false;
    if (view.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(view.window))) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view.window));
        visible = surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
    }
    const bool focused = visible && gtk_window_is_active(view.window) != FALSE;
    if (visible == view.toldVisible && focused == view.toldFocused) {
        return;
    }
    view.toldVisible = visible;
    view.toldFocused = focused;
    if (m_events.windowState) {
        m_events.windowState(view.settings.label, visible, focused);
    }
}

void WindowHost::setParentHandle(std::string handle) {
    if (handle == m_parentHandle) {
        return;
    }
    m_parentHandle = std::move(handle);
    if (m_events.parentHandle) {
        m_events.parentHandle(m_parentHandle);
    }
}

void WindowHost::checkIdleSoon() {
    if (m_idleCheck == 0) {
        m_idleCheck = g_idle_add(&WindowHost::checkIdle, this);
    }
}

gboolean WindowHost::checkIdle(gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_idleCheck = 0;
    if (self->m_views->anyPage()) {
        return G_SOURCE_REMOVE;
    }
    // A message box (or a window that has not let go yet) still on the screen keeps the process.
    GList* toplevels = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = toplevels; item != nullptr && !shown; item = item->next) {
        shown = gtk_widget_get_visible(GTK_WIDGET(item->data)) != FALSE;
    }
    g_list_free(toplevels);
    if (!shown && self->m_events.idle) {
        self->m_events.idle();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace kelvora::shell
