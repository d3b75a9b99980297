#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shell/WindowSettings.h"

namespace kelvora::shell {

class Pages;
class WebViews;
class WindowHost;

/// One window of the application and the state of the page shown in it (shell-internal).
struct ShellWindow {
    WindowHost* host = nullptr;
    /// The life of the window's pages (the shell's side).
    Pages* pages = nullptr;
    /// The web engine's side, inside its module (set there).
    WebViews* views = nullptr;
    WindowSettings settings;
    /// The GTK window: made when the window first needs a page, destroyed again when a hidden
    /// window lets its page go (its surface and buffers with it), and made anew when needed.
    GtkWindow* window = nullptr;
    /// The X server or a broken session destroyed the window: it is not made again.
    bool lost = false;
    /// The window was maximised when its GTK window was last destroyed (made anew maximised).
    bool maximized = false;
    /// The window's web view (a widget of the web engine's module); null while the window has no page.
    GtkWidget* webView = nullptr;
    /// Counts page loads: an answer for a call of an earlier page is dropped.
    std::uint64_t page = 0;
    /// Reloads after the web process ended, within the current minute.
    int reloads = 0;
    gint64 reloadWindowStart = 0;
    /// Whether the page in the web view has loaded (events then go to it).
    bool pageReady = false;
    /// Events the page has not been given, the newest of each name with the order it was emitted
    /// in: while the window has no page (or its page is loading), those a new page still needs;
    /// while it is hidden, the once-a-second state, which a hidden page need not follow.
    struct Held {
        std::uint64_t order = 0;
        nlohmann::ordered_json payload;
    };
    std::map<std::string, Held, std::less<>> held;
    /// Events a hidden window's page was given and nobody has seen yet: if the page is let go
    /// before the window is shown again, the next page gets them (the newest of each name).
    std::map<std::string, Held, std::less<>> unseen;
    /// The timer that drops the web view of a hidden window (a GLib source id; 0 when none).
    unsigned dropTimer = 0;
    /// A page made ahead of need is kept at least until then (monotonic microseconds).
    gint64 keepUntil = 0;
    /// What the app was last told of the window: shown (and not minimised), and focused.
    bool toldVisible = false;
    bool toldFocused = false;

    bool shown() const { return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }
};

/// Makes the GTK window of `window` when it has none: hidden, sized and placed as it was last, with
/// its signal handlers. False when the window was lost. Main thread.
bool makeWindow(ShellWindow& window);
/// Destroys the GTK window of a hidden window without a page (nothing when it is shown, has a page,
/// or has a dialog open over it). Main thread.
void releaseWindow(ShellWindow& window);

/// Connects a GObject signal to a plain function.
template <typename Fn>
void connectSignal(gpointer instance, const char* signal, Fn* handler, gpointer data) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                          G_CONNECT_DEFAULT);
}

}  // namespace kelvora::shell
