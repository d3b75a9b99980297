#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/ShellWindow.h"

namespace kelvora::shell {

/// The web side of the windows: the one web context every page shares (one network process, the
/// app scheme serving the compiled-in interface, automation under test), each window's web view
/// and the life of the page in it: loading, reloading after the web process ended, and events held
/// for a page that cannot take them yet. Main thread only.
class WebViews {
public:
    struct Options {
        std::string version;
        std::string serviceOrigin;
        std::string devOrigin;
        bool automation = false;
        /// How long a hidden window keeps its web view: shown again within it, the window shows
        /// the same page at once; after it, the view is dropped (and with the last one, the web
        /// engine's processes end), and the window gets a fresh page when it is shown again.
        unsigned dropAfterSeconds = 60;
    };
    /// A message a page posted to the bridge (its JSON text).
    using MessageHandler = std::function<void(ShellWindow& window, const std::string& json)>;

    /// Creates the web context (again whenever a page is needed after the last one went).
    /// `windows` is the shell's list of windows, which outlives this.
    WebViews(Options options, const std::vector<std::unique_ptr<ShellWindow>>& windows,
             MessageHandler onMessage);
    ~WebViews();
    WebViews(const WebViews&) = delete;
    WebViews& operator=(const WebViews&) = delete;

    /// Gives `window` its web view, inside its GTK window, and loads its page; nothing when it has
    /// one. A pending drop of the view is called off.
    void open(ShellWindow& window);

    /// The window was shown: it gets a page (open()), and what was withheld from its page while it
    /// was hidden is handed over.
    void shown(ShellWindow& window);

    /// The window was hidden: its web view is dropped after the grace time, unless it is shown
    /// again first.
    void hidden(ShellWindow& window);

    /// Makes the page of a hidden window ahead of need (it loads while the window stays hidden) and
    /// keeps it for the grace time from now; called again, the time starts anew.
    void prepare(ShellWindow& window);

    /// Drops the window's web view now (its page ends; events wait for the next one).
    void close(ShellWindow& window);

    /// Delivers an event to every window: to a shown window's page at once; for a hidden one, the
    /// once-a-second state (`latestOnly`) waits until it is shown, and what a new page needs
    /// (bridge::keptForNewPage) is also noted as unseen, for the next page should this one be let
    /// go first; for a window without a loaded page, what a new page needs waits until its page is in.
    void broadcast(const std::string& name, const nlohmann::ordered_json& payload, bool latestOnly);

    /// Lets the context go, and with it the web engine's processes, when no window has a page (not
    /// under automation, whose session belongs to the context).
    void releaseContextWhenIdle();

    /// Runs `script` in the window's page (nothing when it has none).
    void send(ShellWindow& window, const std::string& script);

    /// Whether the page shown in `window` is one of the app's own.
    bool showsAppPage(const ShellWindow& window) const;

    /// The web view an automation session is given: the main window's.
    WebKitWebView* automationView();

    const Options& options() const { return m_options; }

    friend struct ViewCallbacks;

private:
    /// A new web context with the app scheme (and automation, when allowed).
    void makeContext();
    static gboolean giveBackMemory(gpointer data);
    void pageLoaded(ShellWindow& window);
    void hold(ShellWindow& window, const std::string& name, const nlohmann::ordered_json& payload);
    static gboolean dropTimerFired(gpointer data);
    ShellWindow* find(std::string_view label) const;

    Options m_options;
    const std::vector<std::unique_ptr<ShellWindow>>& m_windows;
    MessageHandler m_onMessage;
    WebKitWebContext* m_context = nullptr;
    std::uint64_t m_heldOrder = 0;
};

}  // namespace kelvora::shell
