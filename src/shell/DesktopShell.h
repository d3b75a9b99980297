#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/Shell.h"
#include "shell/TrayItem.h"
#include "shell/WindowHost.h"
#include "shell/WindowSettings.h"

namespace kelvora::shell {

class UiProcess;

struct ShellConfig {
    std::string version;
    /// The service origin the core uses; handed to every page.
    std::string serviceOrigin;
    /// Origin of the interface's development server ("http://localhost:1420"); empty: the pages
    /// come from the compiled-in asset table through the app scheme.
    std::string devOrigin;
    /// Lets WebDriver automation drive the main view (the --automation option).
    bool automation = false;
    /// The application's identifier (the windows carry it too).
    std::string appId;
    /// Identifier of the tray item on the bus.
    std::string trayId;
    /// The tray item's title (the product's name).
    std::string trayTitle;
    /// Icon name used when no rendered tray image exists.
    std::string fallbackIconName;
    /// The command line, for a restart; its first word is also the interface process's name.
    std::vector<std::string> argv;
    /// Where each window's size and position are remembered between runs; empty: nowhere.
    std::filesystem::path placementFile;
    /// How long a hidden window keeps its page before its web view is let go.
    unsigned pageGraceSeconds = 60;
};

/// The desktop shell of the app's process: the tray item, the main-thread dispatch, the restart, and
/// the windows, which live in the interface process (UiProcess) while one is shown. This process
/// loads neither the toolkit's windows nor the web engine. Create it and call start() on the main
/// thread, with the GLib main loop running.
class DesktopShell final : public ports::Shell {
public:
    explicit DesktopShell(ShellConfig config);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    /// Where core commands go.
    void setCommandHandler(CommandHandler handler);
    /// Where tray menu clicks go (enabled items only), on the main thread.
    void setTrayHandler(std::function<void(const std::string& id)> handler);
    /// What a restart runs on the main thread: it ends the core's work in order, takes the tray item
    /// off, and starts the program to run next in place of this process, with `args` (the command
    /// line after the program's name). It returns when the restart waits (for a running timer to
    /// stop), and the app goes on.
    void setRestartHandler(std::function<void(const std::vector<std::string>& args)> handler);

    /// Notes the windows and puts up the tray item. Main thread.
    void start(const std::vector<WindowSettings>& windows);
    /// Shows the windows that are visible at start, once the tray item is up: the interface process
    /// starts now and loads the web engine, and the windows are shown once a panel has read the tray
    /// menu (or kMenuReadBoundMs have passed). Main thread.
    void showStartWindows();
    /// How long the windows shown at start wait for a panel's first reading of the tray menu.
    static constexpr unsigned kMenuReadBoundMs = 200;

    /// Makes the page of the hidden window `label` ahead of need, so that it is drawn at once when
    /// shown; kept for the grace time from the last call. Main thread.
    void preparePage(std::string_view label);
    /// Whether the interface process runs (and so perhaps a page). Main thread.
    bool anyPage() const;
    /// Called on the main thread when a panel opens the tray menu.
    void setTrayOpenedHandler(std::function<void()> handler);
    /// Called on the main thread with the name of every event as it goes to the pages.
    void setEventObserver(std::function<void(std::string_view event)> observer);

    /// Brings the main window forward (a second launch of the app).
    void presentMain();

    /// Takes the tray item off the panel at once (on the way out). Main thread.
    void removeTray();
    /// Ends the interface process, and with it the windows, now (before a restart). Main thread.
    void endWindows();

    // ports::Shell
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void runOnMain(std::function<void()> task) override;
    bool window(std::string_view label, ports::WindowAction action) override;
    bool hasWindow(std::string_view label) override;
    /// Main thread only, as windowFocused.
    bool windowVisible(std::string_view label) override;
    bool windowFocused(std::string_view label) override;
    void setTrayMenu(const std::vector<ports::MenuItem>& items) override;
    void setTrayIcon(const std::vector<ports::RgbaImage>& sizes) override;
    void setTrayText(const ports::TrayText& text) override;
    bool hasTray() override;
    /// Any thread: kept up to date on the main thread as the main window is shown and hidden.
    std::string parentWindowHandle() override;
    [[noreturn]] void exit(int code) override;

    /// Ends the process and starts a program in its place with the same command line: the one the
    /// restart handler chooses (after an update, the new version), else this program again. Returns
    /// when the handler lets the restart wait.
    void restart();

private:
    bool onMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    /// Runs `task` now on the main thread, else from the main loop.
    void onMain(std::function<void()> task);
    /// Shows the windows that are visible at start.
    void showWindowsAtStart();
    static int trayOpened(void* data);

    ShellConfig m_config;
    std::thread::id m_mainThread;
    std::vector<WindowSettings> m_windows;
    std::unique_ptr<UiProcess> m_ui;
    std::unique_ptr<TrayItem> m_tray;
    CommandHandler m_commands;
    std::function<void(const std::string&)> m_trayHandler;
    std::function<void(const std::vector<std::string>&)> m_restartHandler;
    std::function<void(std::string_view)> m_eventObserver;
    std::function<void()> m_trayOpened;
    unsigned m_trayOpenedSource = 0;
    /// The main window's handle for other programs' dialogs (see parentWindowHandle).
    std::mutex m_parentMutex;
    std::string m_parentHandle;
    std::mutex m_labelsMutex;
    std::vector<std::string> m_labels;  // readable from any thread
};

}  // namespace kelvora::shell
