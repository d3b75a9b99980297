#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/PageBacklog.h"
#include "shell/UiLink.h"
#include "shell/UiProtocol.h"
#include "shell/WindowHost.h"

namespace kelvora::shell {

/// The app's side of its interface process (InterfaceProcess): starts it when a window is to be shown
/// or a page made ahead, tells it what the core wants of the windows, hands it the events, answers its
/// pages' commands, and lets it end once nothing is shown and no page is left; so the web engine
/// holds no memory of the app's while the windows are away. Meanwhile it keeps what the core asks of
/// the windows (shown, focused, the main window's handle) and what their next pages must be given.
/// Main thread only, except the replies it hands out.
class UiProcess {
public:
    struct Callbacks {
        /// A page's core command (the label of its window), on the main thread.
        CommandHandler command;
        /// A page asked for the app's restart.
        std::function<void()> restart;
        /// A window is gone for good (its X window was destroyed).
        std::function<void(const std::string& label)> lost;
        /// The main window's handle for other programs' dialogs changed (empty: none).
        std::function<void(const std::string& handle)> parentHandle;
        /// Runs a task on the main thread (replies may come from any thread).
        std::function<void(std::function<void()>)> runOnMain;
    };

    /// `program` is the name the interface process runs under (the app's argv[0]); `appId` the
    /// application's identifier.
    UiProcess(WindowHostConfig config, std::vector<WindowSettings> windows, std::string program,
              std::string appId, Callbacks callbacks);
    /// Ends the interface process (it sees the link close).
    ~UiProcess();
    UiProcess(const UiProcess&) = delete;
    UiProcess& operator=(const UiProcess&) = delete;

    /// Starts the interface process now, loading the web engine ahead of the windows that follow.
    void startAhead();
    /// Shows, hides, focuses or unminimises a window; false for an unknown window, or for showing
    /// one once the web engine was found missing.
    bool window(const std::string& label, ports::WindowAction action);
    /// Makes the page of a hidden window ahead of need.
    void prepare(const std::string& label);
    /// An event for the pages.
    void emit(const std::string& name, const nlohmann::ordered_json& payload);

    /// Ends the interface process now and waits for it (before this process runs another program,
    /// which would not reap it).
    void end();

    /// Whether the window is shown (and not minimised), as last told or asked.
    bool visible(const std::string& label) const;
    /// Whether the window has the focus, as last told.
    bool focused(const std::string& label) const;
    /// Whether an interface process runs (and so perhaps a page).
    bool running() const { return m_state != State::None; }
    /// The interface process's id, 0 when none runs.
    int pid() const { return m_pid; }

private:
    enum class State { None, Running, Ending };
    struct Mirror {
        bool visible = false;
        bool focused = false;
    };

    void spawn(bool loadEngine);
    /// A message that may give a window a page: sent now, or after the ending process is gone.
    void sendWake(ui::Message message);
    void onMessage(const ui::Message& message);
    void onClosed();
    Reply replyFor(std::uint64_t call);
    bool ownsMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    WindowHostConfig m_config;
    std::vector<WindowSettings> m_windows;
    std::string m_program;
    std::string m_appId;
    Callbacks m_callbacks;
    std::thread::id m_mainThread;
    std::unique_ptr<UiLink> m_link;
    State m_state = State::None;
    int m_pid = 0;
    /// Counts interface processes started: a reply for an earlier one is dropped.
    std::uint64_t m_generation = 0;
    /// Messages that may give a window a page, sent to the running process; its "idle" names how
    /// many it had taken, and an older "idle" is not acted on.
    std::uint64_t m_wakes = 0;
    /// What waits for the next interface process while one ends.
    std::vector<ui::Message> m_queued;
    std::map<std::string, Mirror> m_mirror;
    PageBacklog m_backlog;
    /// The program and the web engine module of this run, open (-1: not found), for every
    /// interface process to run from.
    int m_programFd = -1;
    int m_moduleFd = -1;
    std::string m_modulePath;
    bool m_engineFailed = false;
    /// The running interface process found no display to open.
    bool m_noDisplay = false;
    /// Until then no page is made ahead (monotonic microseconds): the last try found no display.
    gint64 m_noDisplayUntil = 0;
    /// When interface processes ended unexpectedly lately (monotonic microseconds).
    std::deque<gint64> m_crashes;
};

}  // namespace kelvora::shell
