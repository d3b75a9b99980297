#pragma once

#include "core/Vocabulary.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "common/Result.h"
#include "core/AppConfig.h"
#include "core/AppState.h"
#include "core/CommandDispatcher.h"
#include "core/TaskPool.h"
#include "core/TrayPresenter.h"
#include "ports/Clock.h"
#include "ports/CredentialStore.h"
#include "ports/IconRenderer.h"
#include "ports/InputSource.h"
#include "ports/Opener.h"
#include "ports/Permissions.h"
#include "ports/Shell.h"
#include "store/Database.h"

namespace kelvora::updater {
class Updater;
struct Release;
}  // namespace kelvora::updater

namespace kelvora::core {

/// A u64 command argument as the store's signed 64-bit column value (saturating).
inline std::int64_t clampToInt64(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

/// The platform facilities the core runs on. All must outlive the App.
struct Ports {
    Shell& shell;
    const Clock& clock;
    CredentialStore& credentials;
    Permissions& permissions;
    Opener& opener;
    IconRenderer& icons;
    InputSource& input;
    Notifier& notifier;
};

class TimerEngine;
class ServiceLink;

/// The application handle: shared state, ports, the command surface and the start-up sequence.
/// Created once per process by the host (GUI shell or headless host).
class App {
public:
    App(Ports ports, config::Settings settings);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    /// The start-up steps that run once the shell is ready: data folder, schema, sessions left
    /// running, tray menu and the sign-in reminder. Fails only for the fatal cases (data folder).
    Result<void> start(const std::filesystem::path& dataDir);

    /// Locks the database path, opens a fresh connection and releases the lock.
    Result<store::Connection> openDb();
    /// Opens a connection while the caller holds the path lock (from state().lockDbPath()).
    Result<store::Connection> openDbLocked(const std::unique_lock<std::mutex>& lock);

    /// An open connection and the stored user with its projects (tokens not read: the timer never
    /// needs them, and a locked keyring must not stop it).
    struct UserDb {
        store::Connection conn;
        std::optional<store::User> user;
    };
    /// Opens a connection as openDb() does and reads the stored user; the first failure's text.
    Result<UserDb> openDbWithUser();

    /// Rebuilds the tray menu for the signed-in state and `email` (the text shown), or the
    /// signed-out one. Never fails towards the caller.
    void update_tray(bool signedIn, const std::string& email);
    /// update_tray for the stored user, read under the account lock.
    void refresh_tray();

    /// The tray item's icon, label and tooltip.
    TrayPresenter& tray() { return m_tray; }

    /// Shows `notification` when the main window is not shown (hidden or minimised): what the
    /// interface would have shown goes to the desktop instead. Any thread; decided on the main thread.
    void notifyWhenMainHidden(Notification notification);
    /// Shows `notification` with an "Open Kelvora" action that shows the main window. Any thread.
    void notifyWithOpen(Notification notification);

    AppState& state() { return m_state; }
    const CommandDispatcher& commands() const { return m_commands; }
    const Ports& ports() const { return m_ports; }
    const config::Settings& settings() const { return m_settings; }
    store::StoreContext storeContext() const { return {m_ports.clock, m_ports.credentials}; }

    /// The timer engine (timer commands and the tick loop).
    TimerEngine& engine() { return *m_engine; }

    /// The link to the service: uploads, the daily import, authenticated requests.
    ServiceLink& serviceLink() { return *m_link; }

    /// The self-update (the updater facility): registered by start(), which also runs one check in
    /// the background. What the interface's `updater:check`, `updater:install` and `app:restart`
    /// call; any thread.
    /// Whether a newer release is published: the release, or none. The first call takes the start-up
    /// check's answer (waiting for it when it is still running); later calls ask the endpoint again.
    Result<std::optional<updater::Release>> checkForUpdate();
    /// Downloads, verifies and installs the release the last check found. Refused while a timer runs
    /// (the update then waits for the next check), without a found release, and for installs the
    /// package manager owns.
    Result<void> installUpdate();
    /// The orderly part of a restart: ends the running session. Returns the executable to start (the
    /// new version's, after an install). The host then tears down and starts it.
    std::filesystem::path prepareRestart();
    /// Asked by `app:restart` first, on the main thread: true when the restart may go ahead now. A
    /// restart never ends a running session (work or break): while one runs the restart is kept,
    /// false is returned, and `resume` runs on the main thread once no session runs any more. A
    /// later request replaces a kept one.
    bool restartNowOrDefer(std::function<void()> resume);
    /// Whether a session (work or break) is active in the store.
    bool sessionRunning();
    /// Null before start().
    updater::Updater* updater() { return m_updater.get(); }

    /// The background task pool: asynchronous commands, upload passes, the daily import and
    /// delayed work run here, on at most kTaskPoolThreads threads. Joined when the App ends; hosts
    /// post their asynchronous commands here and must wait for their own tasks before that.
    TaskPool& tasks() { return m_tasks; }
    static constexpr std::size_t kTaskPoolThreads = 8;

    /// A tray menu item was chosen (`id` as built by the tray menu). Runs on the main thread.
    void onTrayMenu(std::string_view id);
    /// The exit-request check: true when the application may exit now. While screenshots wait for
    /// upload it answers false and shows the "quit" window instead.
    bool exitRequestAllowed();
    /// Whether screenshots wait for upload (Quit would show the "quit" window). Reads the store.
    bool uploadsPending();
    /// Asks the application to exit with status 0 (the tray's Quit): the running session ends, the
    /// sessions are delivered within the quit delivery bound without holding the main thread, then
    /// the exit-request check decides. What the service did not take stays queued for the next
    /// start. A request while one is under way is ignored. Main thread.
    void requestExit();
    /// The same for a termination signal (log-out): no one is there to answer the pending-uploads
    /// question, so the process ends once the delivery is over; queued screenshots stay queued.
    /// Main thread.
    void terminate();

    /// Emits an event to every window; emission errors are dropped.
    void emit(std::string_view event, const nlohmann::ordered_json& payload = nullptr);

private:
    void registerCommands();
    /// requestExit() and terminate() (Quit.cpp).
    void quitDelivering(bool askAboutScreenshots);
    /// A quit's delivery is under way (main thread only).
    bool m_quitting = false;
    /// Runs `task` on the task pool after `delay`; dropped when the App ends before then.
    void runLater(std::chrono::milliseconds delay, std::function<void()> task);

    Ports m_ports;
    config::Settings m_settings;
    AppState m_state;
    CommandDispatcher m_commands;
    TrayPresenter m_tray;

    // Joined in the destructor, before the members its tasks use go away.
    TaskPool m_tasks{kTaskPoolThreads};

    // The updater and what its checks found (AppUpdate.cpp).
    Result<void> registerUpdater();
    std::unique_ptr<updater::Updater> m_updater;
    std::thread m_updateThread;
    std::mutex m_updateMutex;
    std::condition_variable m_updateCv;
    bool m_startupCheckRunning = false;
    std::unique_ptr<Result<std::optional<updater::Release>>> m_startupCheck;
    std::unique_ptr<updater::Release> m_available;
    /// The restart kept while a session runs (restartNowOrDefer).
    std::function<void()> m_deferredRestart;
    /// An update was installed by this process.
    bool m_installed = false;
    /// Runs a kept restart once the timer has stopped (after "timer-active" false).
    void resumeDeferredRestart();

    // Stopped first thing in the destructor: its background tasks use everything here.
    std::unique_ptr<ServiceLink> m_link;

    // Last: its tick thread uses everything above and is stopped first.
    std::unique_ptr<TimerEngine> m_engine;
};

}  // namespace kelvora::core
