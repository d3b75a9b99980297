#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/Shell.h"
#include "shell/TrayItem.h"

using GtkApplication = struct _GtkApplication;

namespace kelvora::shell {

struct ShellWindow;
class Pages;
class WindowPlacements;

/// One window of the application and the page it shows.
struct WindowSettings {
    std::string label;
    std::string path;
    std::string title;
    int width = 800;
    int height = 600;
    bool visibleAtStart = true;
    bool centred = false;
    bool resizable = true;
    bool minimizable = true;
    bool closable = true;
    /// Smallest size (never above what the screen's work area leaves).
    int minWidth = 0;
    int minHeight = 0;
};

struct ShellConfig {
    std::string version;
    /// The service origin the core uses; handed to every page.
    std::string serviceOrigin;
    /// Origin of the interface's development server ("http://localhost:1420"); empty: the pages
    /// come from the compiled-in asset table through the app scheme.
    std::string devOrigin;
    /// Lets WebDriver automation drive the main view (the --automation option).
    bool automation = false;
    /// Identifier of the tray item on the bus.
    std::string trayId;
    /// The tray item's title (the product's name).
    std::string trayTitle;
    /// Icon name used when no rendered tray image exists.
    std::string fallbackIconName;
    /// The command line, for a restart.
    std::vector<std::string> argv;
    /// Where each window's size and position are remembered between runs; empty: nowhere.
    std::filesystem::path placementFile;
    /// How long a hidden window keeps its page before its web view is let go.
    unsigned pageGraceSeconds = 60;
};

/// Settles one call of a page: `ok` with its value, or a rejection with the error text as value.
/// Callable from any thread, once.
using Reply = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
/// A core command from the page of window `label`. Runs on the main thread; answers through `reply`.
using CommandHandler = std::function<void(const std::string& label, const std::string& cmd,
                                          const nlohmann::json& args, Reply reply)>;

/// The window shell on GTK 3 and WebKitGTK: the windows with their web views (one web context, one
/// web process), the app scheme serving the compiled-in interface, the bridge, the tray item and
/// the main-thread dispatch. Create it and call start() on the GTK main thread.
class GtkShell final : public ports::Shell {
public:
    /// Call first in main(), before the toolkit starts and while the process has one thread: the
    /// windows are painted on the CPU, so the toolkit and the web engine's side of this process are
    /// kept from loading the system's GL driver (on a machine without a GPU that is Mesa with LLVM:
    /// some 25 MiB and half a second of start-up). The web engine's own process still gets it.
    static void preferCpuRendering();

    /// On the GTK main thread, the toolkit started. The web engine is loaded when a window first needs
    /// a page (at once under automation).
    GtkShell(GtkApplication* application, ShellConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    /// Where core commands go.
    void setCommandHandler(CommandHandler handler);
    /// Where tray menu clicks go (enabled items only), on the main thread.
    void setTrayHandler(std::function<void(const std::string& id)> handler);
    /// What a restart runs on the main thread once the tray item is gone: it ends the core's work
    /// in order and starts the program to run next in place of this process, with `args` (the
    /// command line after the program's name). It returns only when nothing could be started.
    void setRestartHandler(std::function<void(const std::vector<std::string>& args)> handler);

    /// Creates the windows (hidden, without pages yet) and the tray item. Main thread.
    void start(const std::vector<WindowSettings>& windows);
    /// Shows the windows that are visible at start, once the tray item is up; each shown window gets
    /// its page. The web engine's libraries load on another thread first, and the pages are made
    /// once they are in and a panel has read the tray menu (or kMenuReadBoundMs have passed). Main
    /// thread.
    void showStartWindows();
    /// How long the windows shown at start wait for a panel's first reading of the tray menu.
    static constexpr unsigned kMenuReadBoundMs = 200;

    /// Makes the page of the hidden window `label` ahead of need, so that it is drawn at once when
    /// shown; kept for the grace time from the last call. Main thread.
    void preparePage(std::string_view label);
    /// Whether any window has a page (loaded or loading). Main thread.
    bool anyPage() const;
    /// Called on the main thread when a panel opens the tray menu.
    void setTrayOpenedHandler(std::function<void()> handler);
    /// Called on the main thread with the name of every event as it goes to the pages.
    void setEventObserver(std::function<void(std::string_view event)> observer);

    /// Brings the main window forward (a second launch of the app).
    void presentMain();

    /// Takes the tray item off the panel at once (on the way out). Main thread.
    void removeTray();

    // ports::Shell
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void runOnMain(std::function<void()> task) override;
    bool window(std::string_view label, ports::WindowAction action) override;
    bool hasWindow(std::string_view label) override;
    bool windowVisible(std::string_view label) override;
    /// Main thread only, like windowVisible.
    bool windowFocused(std::string_view label) override;
    void setTrayMenu(const std::vector<ports::MenuItem>& items) override;
    void setTrayIcon(const std::vector<ports::RgbaImage>& sizes) override;
    void setTrayText(const ports::TrayText& text) override;
    bool hasTray() override;
    /// Any thread: the handle is kept up to date on the main thread as the main window is shown
    /// and hidden.
    std::string parentWindowHandle() override;

    /// Whether a tray host (a StatusNotifierWatcher) is on the session bus now: without one the tray
    /// item is not shown anywhere, and closing the main window minimises it instead of hiding it.
    static bool trayHostPresent();
    [[noreturn]] void exit(int code) override;

    /// Ends the process and starts a program in its place with the same command line: the one the
    /// restart handler chooses (after an update, the new version), else this program again.
    [[noreturn]] void restart();

private:
    bool onMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    bool applyWindowAction(ShellWindow& window, ports::WindowAction action);
    ShellWindow* findWindow(std::string_view label);
    /// One of showStartWindows()'s waits ended; the windows are shown after the last one.
    void startStepDone();
    void showWindowsAtStart();
    void createWindow(const WindowSettings& settings);
    /// A message posted by the page of `window`: a facility the shell answers, or a core command.
    void onMessage(ShellWindow& window, const std::string& json);
    bool answerFacility(ShellWindow& window, const std::string& cmd, const nlohmann::json& args,
                        const Reply& reply);
    Reply replyFor(ShellWindow& window, std::uint64_t id);
    /// Closing a window: hidden, or (the main window without a tray host) minimised.
    void closeRequested(ShellWindow& window);
    static int trayOpened(void* data);

    friend struct WindowCallbacks;

    GtkApplication* m_application;
    ShellConfig m_config;
    std::thread::id m_mainThread;
    std::vector<std::unique_ptr<ShellWindow>> m_windows;
    std::unique_ptr<Pages> m_views;
    std::unique_ptr<WindowPlacements> m_placements;
    std::unique_ptr<TrayItem> m_tray;
    CommandHandler m_commands;
    std::function<void(const std::string&)> m_trayHandler;
    std::function<void(const std::vector<std::string>&)> m_restartHandler;
    std::function<void(std::string_view)> m_eventObserver;
    std::function<void()> m_trayOpened;
    unsigned m_trayOpenedSource = 0;
    int m_startSteps = 0;
    bool m_toldKeepsRunning = false;
    /// The main window's handle for other programs' dialogs (see parentWindowHandle).
    std::mutex m_parentMutex;
    std::string m_parentHandle;
    bool m_parentExported = false;  // a Wayland export of the main window is held (main thread)
    std::mutex m_labelsMutex;
    std::vector<std::string> m_labels;  // readable from any thread
};

}  // namespace kelvora::shell
