/*
 * Manages the web engine and each ShellWindow's page. It loads the engine module once and opens a
 * web view when a window is shown or prepared. A hidden window's view is dropped dropAfterSeconds
 * later. broadcast() sends events to ready, shown pages at once and keeps them for other pages in
 * held, or in unseen for hidden ready pages, numbered from m_heldOrder. Those kept events are
 * replayed in order when the page loads or is shown, or handed over. After a page closes, the
 * memory the engine left is given back once no page remains.
 */
#include "shell/Pages.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <optional>

#include "common/Log.h"
#include "shell/Bridge.h"
#include "shell/EngineMemory.h"
#include "shell/WebEngineModule.h"

namespace kelvora::shell {

namespace {

/// Takes the events of `kept`, oldest first.
std::vector<bridge::HeldEvent> takeInOrder(std::map<std::string, ShellWindow::Held, std::less<>>& kept) {
    // The map is keyed by name, so the pairs are sorted by order to get emission order; the map
    // ends up empty.
    std::vector<std::pair<std::uint64_t, bridge::HeldEvent>> ordered;
    for (auto& [name, held] : kept) {
        ordered.emplace_back(held.order, bridge::HeldEvent{name, std::move(held.payload)});
    }
    kept.clear();
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bridge::HeldEvent> events;
    for (auto& entry : ordered) {
        events.push_back(std::move(entry.second));
    }
    return events;
}

/// What the window's page was given and nobody saw goes to the next page, where nothing newer of
/// the same name waits for it.
void keepUnseen(ShellWindow& window) {
    // An unseen event replaces a held one only if the held one is older: a held order 7 stays over
    // an unseen order 5.
    for (auto& [name, event] : window.unseen) {
        if (auto it = window.held.find(name); it == window.held.end() || it->second.order < event.order) {
            window.held[name] = std::move(event);
        }
    }
    window.unseen.clear();
}

}  // namespace

Pages::Pages(Options options, const std::vector<std::unique_ptr<ShellWindow>>& windows,
             MessageHandler onMessage, FailureHandler onFailure, std::function<void()> onClosed)
    : m_options(std::move(options)),
      m_windows(windows),
      m_onMessage(std::move(onMessage)),
      m_onFailure(std::move(onFailure)),
      m_onClosed(std::move(onClosed)) {}

Pages::~Pages() = default;

bool Pages::loadEngine() {
    if (m_engine) {
        return true;
    }
    // After one failure, later calls return false without trying again, so m_onFailure is called
    // at most once.
    if (m_engineFailed) {
        return false;
    }
    const WebEngineOptions options{m_options.version.c_str(), m_options.serviceOrigin.c_str(),
                                   m_options.devOrigin.c_str(), m_options.automation};
    if (!m_module) {
        // The files mapped before the module opens are recorded once and passed later to
        // releaseEngineMemory.
        m_mappedBefore = mappedFiles();
        m_module = openWebEngineModule();
    }
    std::string why;
    m_engine = makeWebEngine(*m_module, options, *this, why);
    if (!m_engine) {
        m_engineFailed = true;  // told once; tracking from the tray goes on without windows
        log::error("Shell: the windows cannot be shown: " + why);
        if (m_onFailure) {
            m_onFailure(why);
        }
        return false;
    }
    return true;
}

bool Pages::open(ShellWindow& window) {
    window.pages = this;
    // A pending drop is cancelled first, so a window that is shown or prepared again keeps its
    // view; window.pages lets the timer callback reach this object.
    if (window.dropTimer != 0) {
        g_source_remove(window.dropTimer);
        window.dropTimer = 0;
    }
    if (window.webView != nullptr) {
        return true;
    }
    if (!loadEngine() || !makeWindow(window)) {
        return false;
    }
    // pageReady stays false until pageLoaded, so broadcast holds the events sent in the meantime.
    window.pageReady = false;
    m_engine->open(window);
    return window.webView != nullptr;
}

void Pages::shown(ShellWindow& window) {
    if (!open(window) || !window.pageReady) {
        return;  // the page gets what it needs once it has loaded
    }
    window.unseen.clear();  // its page shows them now
    std::vector<std::pair<std::uint64_t, PageCall>> withheld;
    for (const auto& [name, held] : window.held) {
        withheld.emplace_back(held.order, bridge::eventCall(name, held.payload));
    }
    window.held.clear();
    // held is keyed by name, so sorting restores emission order; each event goes as its own call,
    // unlike pageLoaded's single catch-up call.
    std::sort(withheld.begin(), withheld.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, call] : withheld) {
        send(window, call);
    }
}

void Pages::hidden(ShellWindow& window) {
    // A timer that is already running is left alone, so hiding the window again does not move the
    // deadline.
    if (window.webView == nullptr || window.dropTimer != 0) {
        return;
    }
    window.pages = this;
    window.dropTimer = g_timeout_add_seconds(m_options.dropAfterSeconds, &Pages::dropTimerFired, &window);
}

void Pages::prepare(ShellWindow& window) {
    if (window.shown()) {
        return;
    }
    // keepUntil lets a timer that was armed earlier wait past its own firing: dropTimerFired
    // re-arms it until this time.
    window.keepUntil =
        g_get_monotonic_time() + static_cast<gint64>(m_options.dropAfterSeconds) * G_USEC_PER_SEC;
    if (window.webView == nullptr) {
        if (!open(window)) {
            return;
        }
        log::info("Shell: window \"" + window.settings.label + "\" has its page made ahead");
    }
    hidden(window);
}

gboolean Pages::dropTimerFired(gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->dropTimer = 0;
    if (window->shown()) {
        return G_SOURCE_REMOVE;
    }
    const gint64 left = window->keepUntil - g_get_monotonic_time();
    if (left > 0) {
        // The remaining time is rounded up to whole seconds: 1,500,000 µs left gives 2 seconds, so
        // the drop never comes before keepUntil.
        const auto seconds = static_cast<guint>((left + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
        window->dropTimer = g_timeout_add_seconds(seconds, &Pages::dropTimerFired, window);
        return G_SOURCE_REMOVE;
    }
    window->pages->close(*window);
    return G_SOURCE_REMOVE;
}

void Pages::close(ShellWindow& window) {
    if (window.dropTimer != 0) {
        g_source_remove(window.dropTimer);
        window.dropTimer = 0;
    }
    if (window.webView == nullptr || !m_engine) {
        return;
    }
    window.pageReady = false;
    // Events the hidden page got but never showed are moved into held before the view closes, so
    // the next page receives them.
    keepUnseen(window);
    ++window.page;  // answers still due to the page that ends are dropped
    m_engine->close(window);
    log::info("Shell: window \"" + window.settings.label + "\" let go of its web view");
    // A hidden window without a page needs no GTK window either: its surface and its buffers go.
    releaseWindow(window);
    releaseContextWhenIdle();
    if (m_onClosed) {
        m_onClosed();
    }
}

bool Pages::anyPage() const {
    return std::any_of(m_windows.begin(), m_windows.end(),
                       [](const auto& window) { return window->webView != nullptr; });
}

// Each event gets a new order in list order, so a list given oldest first keeps its order.
void Pages::seed(ShellWindow& window, const std::vector<bridge::HeldEvent>& events) {
    for (const auto& event : events) {
        hold(window, event.name, event.payload);
    }
}

std::vector<bridge::HeldEvent> Pages::handover(ShellWindow& window) {
    // Unseen events are merged into held first, so events a hidden page got but did not show also
    // reach the next process's page.
    keepUnseen(window);
    return takeInOrder(window.held);
}

void Pages::releaseContextWhenIdle() {
    // The release is scheduled three seconds later only when the engine's call returns true; this
    // is the timer's data, so the Pages must outlive it.
    if (m_engine && m_engine->releaseContextWhenIdle()) {
        // Once the engine's processes have ended, what it left in this process is given back.
        g_timeout_add_seconds(3, &Pages::giveBackMemory, this);
    }
}

gboolean Pages::giveBackMemory(gpointer data) {
    auto* self = static_cast<Pages*>(data);
    // A page opened in the meantime cancels the release.
    if (self->anyPage()) {
        return G_SOURCE_REMOVE;
    }
    releaseEngineMemory(self->m_mappedBefore);
    // With no window left, the shared memory the windows' images went to the X server through goes too.
    const bool windowLeft = std::any_of(self->m_windows.begin(), self->m_windows.end(),
                                        [](const auto& window) { return window->window != nullptr; });
    GList* toplevels = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        shown = shown || gtk_widget_get_mapped(GTK_WIDGET(item->data)) != FALSE;
    }
    g_list_free(toplevels);
#ifdef GDK_WINDOWING_X11
    // The drawing pools are released only on X11, when no window object is left and no toplevel,
    // dialogs included, is mapped.
    if (!windowLeft && !shown && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        // The screen capture keeps a segment of the screen's size: a capture may be writing to it.
        GdkWindow* root = gdk_get_default_root_window();
        // The size is width × height × 4 bytes: a 1920×1080 screen gives 8,294,400.
        const auto screenBytes = static_cast<std::size_t>(gdk_window_get_width(root)) * 4U *
                                 static_cast<std::size_t>(gdk_window_get_height(root));
        if (const std::size_t released = releaseDrawingPools(screenBytes); released > 0) {
            // Shifting by 20 turns bytes into MiB, rounded down.
            log::info("Shell: the windows' shared drawing memory was released (" +
                      std::to_string(released >> 20) + " MiB mapped)");
        }
    }
#else
    (void)windowLeft;
    (void)shown;
#endif
    return G_SOURCE_REMOVE;
}

void Pages::pageLoaded(ShellWindow& window) {
    window.pageReady = true;
    // Everything held goes to the page as one catch-up call, oldest first.
    if (!window.held.empty()) {
        send(window, bridge::catchUpCall(takeInOrder(window.held)));
    }
}

void Pages::message(ShellWindow& window, const std::string& json) {
    m_onMessage(window, json);
}

ShellWindow* Pages::openForAutomation() {
    // A session may begin before the main window is first shown: its page is made for it.
    for (const auto& window : m_windows) {
        // Only the window labelled "main" is opened; without one, nullptr is returned.
        if (window->settings.label == "main") {
            open(*window);
            return window.get();
        }
    }
    return nullptr;
}

void Pages::hold(ShellWindow& window, const std::string& name, const nlohmann::ordered_json& payload) {
    // Holding replaces an earlier payload of the same name and gives it a new order, so it moves
    // to the end.
    window.held[name] = ShellWindow::Held{++m_heldOrder, payload};
}

void Pages::broadcast(const std::string& name, const nlohmann::ordered_json& payload, bool latestOnly) {
    std::optional<PageCall> call;
    const bool keep = bridge::keptForNewPage(name);
    for (const auto& window : m_windows) {
        // A page that is not ready holds kept events unless its window is lost. A ready hidden
        // page with latestOnly holds the event instead of getting it. Any other ready page gets
        // the event now, and a hidden one also records kept events in unseen for its next page.
        if (!window->pageReady) {
            if (keep && !window->lost) {
                hold(*window, name, payload);
            }
            continue;
        }
        if (!window->shown()) {
            if (latestOnly) {
                hold(*window, name, payload);
                continue;
            }
            if (keep) {
                window->unseen[name] = ShellWindow::Held{++m_heldOrder, payload};
            }
        }
        // The call is built once, on the first window that needs it, and shared by the rest.
        if (!call) {
            call = bridge::eventCall(name, payload);
        }
        send(*window, *call);
    }
}

void Pages::send(ShellWindow& window, const PageCall& call) {
    // Without a web view or an engine, nothing is sent.
    if (window.webView != nullptr && m_engine) {
        m_engine->send(window, call);
    }
}

bool Pages::showsAppPage(const ShellWindow& window) const {
    // Without a web view or an engine, the result is false.
    return window.webView != nullptr && m_engine && m_engine->showsAppPage(window);
}

}  // namespace kelvora::shell
