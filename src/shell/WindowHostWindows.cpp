// The windows: each one's GTK window and the signal handlers that tie it to the shell (close
// requests, placement, focus, show and hide, and the main window's handle for other programs' dialogs).
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdio>

#include "common/Log.h"
#include "shell/Bridge.h"
#include "shell/Pages.h"
#include "shell/ShellWindow.h"
#include "shell/WindowHost.h"
#include "shell/WindowPlacements.h"

namespace kelvora::shell {
/// The GTK signal handlers of the windows, with the shell's private parts in reach.
struct WindowCallbacks {
    static gboolean deleteEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        window->host->closeRequested(*window);
        return TRUE;
    }

    static gboolean configureEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        window->host->m_placements->changed(window->window, window->settings.label);
        return FALSE;  // the toolkit's own handling goes on
    }

    static void windowDestroyed(GtkWidget* /*widget*/, gpointer data) {
        // Only the X server or a broken session destroys a window (the shell disconnects this before
        // it destroys one itself): the app goes on without it.
        auto* window = static_cast<ShellWindow*>(data);
        log::error("Shell: window \"" + window->settings.label + "\" was destroyed");
        window->window = nullptr;
        window->lost = true;
        window->webView = nullptr;
        window->pageReady = false;
        if (window->dropTimer != 0) {
            g_source_remove(window->dropTimer);
            window->dropTimer = 0;
        }
        window->toldVisible = false;
        window->toldFocused = false;
        if (window->host->m_events.lost) {
            window->host->m_events.lost(window->settings.label);
        }
        window->host->checkIdleSoon();
    }

    static void windowShown(GtkWidget* /*widget*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        window->host->m_views->shown(*window);
        window->host->reportState(*window);
    }

    static void windowHidden(GtkWidget* /*widget*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        window->host->m_views->hidden(*window);
        window->host->reportState(*window);
    }

    static gboolean stateChanged(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        window->host->reportState(*window);
        return FALSE;
    }

    /// The main window mapped: its handle for other programs' dialogs. An X window keeps its id;
    /// a Wayland surface is made anew at each map, so it is exported anew (the handle arrives
    /// from the compositor a moment later).
    static void mainMapped(GtkWidget* widget, gpointer data) {
        auto* shell = static_cast<WindowHost*>(data);
        GdkWindow* surface = gtk_widget_get_window(widget);
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_WINDOW(surface)) {
            char text[32];
            std::snprintf(text, sizeof text, "x11:%lx",
                          static_cast<unsigned long>(gdk_x11_window_get_xid(surface)));
            shell->setParentHandle(text);
            return;
        }
#endif
#ifdef GDK_WINDOWING_WAYLAND
        // Exported through xdg-foreign (v1, GTK 3's), where the compositor offers it.
        if (GDK_IS_WAYLAND_WINDOW(surface) && !shell->m_parentExported &&
            gdk_wayland_display_query_registry(gdk_window_get_display(surface), "zxdg_exporter_v1") !=
                FALSE) {
            shell->m_parentExported =
                gdk_wayland_window_export_handle(surface, &mainExported, shell, nullptr) != FALSE;
        }
#endif
    }

#ifdef GDK_WINDOWING_WAYLAND
    static void mainExported(GdkWindow* /*surface*/, const char* handle, gpointer data) {
        auto* shell = static_cast<WindowHost*>(data);
        shell->setParentHandle(std::string("wayland:") + handle);
    }
#endif

    /// The main window unmapped: a hidden window is no parent (and on Wayland its surface is gone,
    /// and with it what the handle named).
    static void mainUnmapped(GtkWidget* widget, gpointer data) {
        auto* shell = static_cast<WindowHost*>(data);
#ifdef GDK_WINDOWING_WAYLAND
        if (shell->m_parentExported) {
            gdk_wayland_window_unexport_handle(gtk_widget_get_window(widget));
            shell->m_parentExported = false;
        }
#else
        (void)widget;
#endif
        shell->setParentHandle({});
    }

    static void activeChanged(GtkWindow* gtkWindow, GParamSpec* /*pspec*/, gpointer data) {
        auto* window = static_cast<ShellWindow*>(data);
        WindowHost* shell = window->host;
        const bool active = gtk_window_is_active(gtkWindow) != FALSE;
        shell->reportState(*window);
        shell->m_views->send(*window, bridge::eventCall("window-focus", active));
        if (active) {
            for (auto& other : shell->m_windows) {
                shell->m_views->send(*other, bridge::eventCall("app-focus", window->settings.label));
            }
        }
    }

    static void make(ShellWindow& view) {
        WindowHost* shell = view.host;
        const WindowSettings& settings = view.settings;
        GtkWidget* window = gtk_application_window_new(shell->m_application);
        view.window = GTK_WINDOW(window);
        gtk_window_set_title(view.window, settings.title.c_str());
        shell->m_placements->apply(view.window, settings);
        if (view.maximized) {
            gtk_window_maximize(view.window);
        }
        gtk_window_set_deletable(view.window, settings.closable ? TRUE : FALSE);
        gtk_widget_realize(window);
        if (!settings.minimizable) {
            // With GDK_FUNC_ALL the listed functions are the ones taken away.
            gdk_window_set_functions(gtk_widget_get_window(window),
                                     static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE |
                                                                (settings.closable ? 0 : GDK_FUNC_CLOSE)));
        }
        connectSignal(window, "delete-event", &WindowCallbacks::deleteEvent, &view);
        connectSignal(window, "configure-event", &WindowCallbacks::configureEvent, &view);
        connectSignal(window, "destroy", &WindowCallbacks::windowDestroyed, &view);
        connectSignal(window, "notify::is-active", &WindowCallbacks::activeChanged, &view);
        connectSignal(window, "show", &WindowCallbacks::windowShown, &view);
        connectSignal(window, "hide", &WindowCallbacks::windowHidden, &view);
        connectSignal(window, "window-state-event", &WindowCallbacks::stateChanged, &view);
        if (settings.label == "main") {
            connectSignal(window, "map", &WindowCallbacks::mainMapped, shell);
            connectSignal(window, "unmap", &WindowCallbacks::mainUnmapped, shell);
        }
    }

    /// Whether a dialog of the app (a message box) is open over `window`.
    static bool hasDialog(GtkWindow* window) {
        GList* toplevels = gtk_window_list_toplevels();
        bool found = false;
        for (GList* item = toplevels; item != nullptr && !found; item = item->next) {
            found =
                GTK_IS_DIALOG(item->data) && gtk_window_get_transient_for(GTK_WINDOW(item->data)) == window;
        }
        g_list_free(toplevels);
        return found;
    }

    static void release(ShellWindow& view) {
        if (view.window == nullptr || view.shown() || view.webView != nullptr || hasDialog(view.window)) {
            return;
        }
        GtkWidget* window = GTK_WIDGET(view.window);
        view.maximized = gtk_window_is_maximized(view.window) != FALSE;
        view.window = nullptr;
        g_signal_handlers_disconnect_by_data(window, &view);
        g_signal_handlers_disconnect_by_data(window, view.host);
        gtk_widget_destroy(window);
        log::info("Shell: window \"" + view.settings.label + "\" let go of its GTK window");
    }
};

bool makeWindow(ShellWindow& window) {
    if (window.window == nullptr && !window.lost) {
        WindowCallbacks::make(window);
    }
    return window.window != nullptr;
}

void releaseWindow(ShellWindow& window) {
    WindowCallbacks::release(window);
}

void WindowHost::createWindow(const WindowSettings& settings) {
    // Only the record: the GTK window is made when the window first needs a page.
    auto owned = std::make_unique<ShellWindow>();
    owned->host = this;
    owned->settings = settings;
    m_windows.push_back(std::move(owned));
}

}  // namespace kelvora::shell
