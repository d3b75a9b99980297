#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shell/GtkShell.h"

namespace kelvora::shell {

class WebViews;

/// One window of the application and the state of the page shown in it (shell-internal).
struct ShellWindow {
    GtkShell* shell = nullptr;
    WebViews* views = nullptr;
    WindowSettings settings;
    GtkWindow* window = nullptr;
    /// The window's web view; null while the window has no page.
    WebKitWebView* webView = nullptr;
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

    bool shown() const { return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }
};

/// Connects a GObject signal to a plain function.
template <typename Fn>
void connectSignal(gpointer instance, const char* signal, Fn* handler, gpointer data) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                          G_CONNECT_DEFAULT);
}

}  // namespace kelvora::shell
