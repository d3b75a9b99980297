#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/Bridge.h"
#include "shell/ShellWindow.h"
#include "shell/WebEngine.h"
#include "shell/WebEngineModule.h"

namespace kelvora::shell {

/// The life of each window's page: made when the window is shown (or ahead of need), let go a grace
/// time after it is hidden, and the events a page cannot take yet held for it. The web engine itself
/// is a module loaded the first time a page is needed; until then (and when it cannot be loaded)
/// events are held as for any window without a page. Main thread only.
class Pages final : public PageHost {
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
    /// Told once, when the web engine cannot be loaded (why, in words for the user).
    using FailureHandler = std::function<void(const std::string& why)>;

    /// `windows` is the shell's list of windows, which outlives this. `onClosed` is told each time a
    /// window's page has been let go.
    Pages(Options options, const std::vector<std::unique_ptr<ShellWindow>>& windows, MessageHandler onMessage,
          FailureHandler onFailure, std::function<void()> onClosed);
    ~Pages();
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    /// Loads the web engine now (the first window that needs a page does it otherwise); under
    /// automation the engine must be there before a WebDriver session asks for a view.
    bool loadEngine();

    /// Gives `window` its web view and loads its page; nothing when it has one. A pending drop of
    /// the view is called off. False when the web engine is not available.
    bool open(ShellWindow& window);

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

    /// Whether any window has a page (loaded or loading).
    bool anyPage() const;

    /// Gives a window without a page the events its first page must be given (oldest first).
    void seed(ShellWindow& window, const std::vector<bridge::HeldEvent>& events);
    /// Takes what the window's next page must still be given (oldest first).
    std::vector<bridge::HeldEvent> handover(ShellWindow& window);

    /// Delivers an event to every window: to a shown window's page at once; for a hidden one, the
    /// once-a-second state (`latestOnly`) waits until it is shown, and what a new page needs
    /// (bridge::keptForNewPage) is also noted as unseen, for the next page should this one be let
    /// go first; for a window without a loaded page, what a new page needs waits until its page is in.
    void broadcast(const std::string& name, const nlohmann::ordered_json& payload, bool latestOnly);

    /// Lets the web engine's processes end when no window has a page (not under automation).
    void releaseContextWhenIdle();

    /// Makes `call` in the window's page (nothing when it has none).
    void send(ShellWindow& window, const PageCall& call);

    /// Whether the page shown in `window` is one of the app's own.
    bool showsAppPage(const ShellWindow& window) const;

    // PageHost
    void pageLoaded(ShellWindow& window) override;
    void message(ShellWindow& window, const std::string& json) override;
    ShellWindow* openForAutomation() override;
    const std::vector<std::unique_ptr<ShellWindow>>& windows() const override { return m_windows; }

private:
    void hold(ShellWindow& window, const std::string& name, const nlohmann::ordered_json& payload);
    static gboolean dropTimerFired(gpointer data);
    static gboolean giveBackMemory(gpointer data);

    Options m_options;
    const std::vector<std::unique_ptr<ShellWindow>>& m_windows;
    MessageHandler m_onMessage;
    FailureHandler m_onFailure;
    std::function<void()> m_onClosed;
    std::unique_ptr<WebEngine> m_engine;
    std::optional<WebEngineModule> m_module;
    /// The files mapped before the module was loaded: the rest came with the engine.
    std::set<std::string> m_mappedBefore;
    bool m_engineFailed = false;
    std::uint64_t m_heldOrder = 0;
};

}  // namespace kelvora::shell
