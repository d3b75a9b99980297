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
    };
    /// A message a page posted to the bridge (its JSON text).
    using MessageHandler = std::function<void(ShellWindow& window, const std::string& json)>;

    /// Creates the web context. `windows` is the shell's list of windows, which outlives this.
    WebViews(Options options, const std::vector<std::unique_ptr<ShellWindow>>& windows,
             MessageHandler onMessage);
    ~WebViews();
    WebViews(const WebViews&) = delete;
    WebViews& operator=(const WebViews&) = delete;

    /// Registers the app scheme (and automation, when allowed) on the context.
    void start();

    /// Gives `window` its web view, inside its GTK window, and loads its page, or keeps the page
    /// for later when another window is shown at start.
    void attach(ShellWindow& window);

    /// The window was shown: its deferred page loads, and what was withheld while it was hidden is
    /// handed over.
    void shown(ShellWindow& window);

    /// Delivers an event script to every window; `latestOnly` events wait for hidden windows.
    void broadcast(const std::string& name, const std::string& script, bool latestOnly);

    /// Runs `script` in the window's page (nothing when it has none).
    void send(ShellWindow& window, const std::string& script);

    /// Whether the page shown in `window` is one of the app's own.
    bool showsAppPage(const ShellWindow& window) const;

    /// The web view an automation session is given: the main window's.
    WebKitWebView* automationView();

    const Options& options() const { return m_options; }

    friend struct ViewCallbacks;

private:
    void loadDeferred(ShellWindow& window);
    void loadDeferredPages();
    ShellWindow* find(std::string_view label) const;

    Options m_options;
    const std::vector<std::unique_ptr<ShellWindow>>& m_windows;
    MessageHandler m_onMessage;
    WebKitWebContext* m_context = nullptr;
};

}  // namespace kelvora::shell
