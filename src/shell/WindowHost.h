#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Shell.h"
#include "shell/Bridge.h"
#include "shell/WindowSettings.h"

using GtkApplication = struct _GtkApplication;

namespace kelvora::shell {

struct ShellWindow;
class Pages;
class WindowPlacements;

/// How the interface process sets up its windows (the app sends it as it starts the process).
struct WindowHostConfig {
    std::string version;
    /// The service origin the core uses; handed to every page.
    std::string serviceOrigin;
    /// Origin of the interface's development server; empty: the compiled-in pages.
    std::string devOrigin;
    /// Lets WebDriver automation drive the main view.
    bool automation = false;
    /// Where each window's size and position are remembered between runs; empty: nowhere.
    std::filesystem::path placementFile;
    /// How long a hidden window keeps its page before its web view is let go.
    unsigned pageGraceSeconds = 60;
};

/// What the windows tell the app. Each runs on the main thread.
struct WindowHostEvents {
    /// A core command from a page.
    CommandHandler command;
    /// A window was shown, hidden, minimised, given or denied the focus.
    std::function<void(const std::string& label, bool visible, bool focused)> windowState;
    /// The main window's handle for other programs' dialogs changed (empty: it has none).
    std::function<void(const std::string& handle)> parentHandle;
    /// Nothing is shown and no window has a page: the process has nothing to do.
    std::function<void()> idle;
    /// A page asked for the app's restart.
    std::function<void()> restart;
    /// The X server or a broken session destroyed a window: it is not made again.
    std::function<void(const std::string& label)> lost;
    /// The web engine cannot be loaded (why, in words for the user); said once, over a message box.
    std::function<void(const std::string& why)> engineFailed;
};

/// The windows of the interface process, on GTK 3 and WebKitGTK: each window with its web view (one
/// web context, one web process), the bridge's answers, message boxes and window placement. The
/// app's core, store and tray item live in the app's process; this one shows the windows for it and
/// ends when none is shown and no page is left. Create it and call start() on the GTK main thread.
class WindowHost final {
public:
    /// Call first in main(), while the process has one thread: the windows are painted on the CPU,
    /// so the toolkit and the web engine's side of this process are kept from loading the system's
    /// GL driver. The web engine's own process still gets it.
    static void preferCpuRendering();

    WindowHost(GtkApplication* application, WindowHostConfig config, WindowHostEvents events);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    /// Makes the window records (no GTK window and no page yet), each with the events its first page
    /// must be given (oldest first).
    void start(const std::vector<WindowSettings>& windows,
               const std::map<std::string, std::vector<bridge::HeldEvent>>& held);
    /// Loads the web engine now, ahead of the first page.
    void loadEngine();

    /// Shows, hides, focuses or unminimises a window; false when it cannot be (no such window, or
    /// no web engine to show its page with).
    bool window(std::string_view label, ports::WindowAction action);
    /// Makes the page of the hidden window `label` ahead of need, kept for the grace time from now.
    void preparePage(std::string_view label);
    /// Delivers an event to the pages (kept for those that cannot take it yet).
    void emit(std::string_view event, const nlohmann::ordered_json& payload);
    /// What each window's next page must still be given (oldest first), taken from the windows: the
    /// process is about to end.
    std::map<std::string, std::vector<bridge::HeldEvent>> handover();

    /// Whether a tray host (a StatusNotifierWatcher) is on the session bus now: without one the tray
    /// item is not shown anywhere, and closing the main window minimises it instead of hiding it.
    static bool trayHostPresent();

private:
    bool applyWindowAction(ShellWindow& window, ports::WindowAction action);
    ShellWindow* findWindow(std::string_view label);
    void createWindow(const WindowSettings& settings);
    /// A message posted by the page of `window`: a facility answered here, or a core command.
    void onMessage(ShellWindow& window, const std::string& json);
    bool answerFacility(ShellWindow& window, const std::string& cmd, const nlohmann::json& args,
                        const Reply& reply);
    Reply replyFor(ShellWindow& window, std::uint64_t id);
    /// Closing a window: hidden, or (the main window without a tray host) minimised.
    void closeRequested(ShellWindow& window);
    /// Tells the app the window's state when it differs from what it was last told.
    void reportState(ShellWindow& window);
    void setParentHandle(std::string handle);
    /// Looks, from the main loop, whether the process has anything left to do.
    void checkIdleSoon();
    static int checkIdle(void* data);

    friend struct WindowCallbacks;

    GtkApplication* m_application;
    WindowHostConfig m_config;
    WindowHostEvents m_events;
    std::vector<std::unique_ptr<ShellWindow>> m_windows;
    std::unique_ptr<Pages> m_views;
    std::unique_ptr<WindowPlacements> m_placements;
    bool m_toldKeepsRunning = false;
    /// The main window's handle for other programs' dialogs, as last told.
    std::string m_parentHandle;
    bool m_parentExported = false;  // a Wayland export of the main window is held
    unsigned m_idleCheck = 0;       // the pending idle check's source id
};

}  // namespace kelvora::shell
