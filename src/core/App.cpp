#include "core/App.h"

#include <system_error>

#include "common/Log.h"
#include "core/DayCommands.h"
#include "core/IdleHandling.h"
#include "core/ServiceLink.h"
#include "core/TimerEngine.h"
#include "core/TrayMenu.h"
#include "store/Accounts.h"
#include "store/Sessions.h"
#include "updater/Updater.h"

namespace kelvora::core {

App::App(Ports ports, config::Settings settings)
    : m_ports(ports),
      m_settings(std::move(settings)),
      m_state(std::make_shared<InputActivity>(static_cast<std::uint64_t>(ports.clock.nowSeconds()),
                                              ports.clock.sinceBootMs())),
      m_tray(ports.shell, ports.icons, m_settings.trayStyle),
      m_engine(std::make_unique<TimerEngine>(*this)) {
    registerCommands();
    m_link = std::make_unique<ServiceLink>(*this);
}

App::~App() {
    // A check or download in progress ends at once; its thread is joined below.
    if (m_updater) {
        m_updater->cancel();
    }
    if (m_updateThread.joinable()) {
        m_updateThread.join();
    }
    // Uploads and imports in flight are cancelled and waited for while everything they use exists.
    m_link->stop();
    // The listener's handler refers to this App: no event may arrive once it is gone.
    m_ports.input.stop();
    m_ports.permissions.onChange({});
    // Delayed work not yet due is dropped; what is queued or running ends before the members go.
    m_tasks.shutdown();
    m_link.reset();
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    m_ports.shell.emit(event, payload);
    if (event == "timer-active" && payload == false) {
        resumeDeferredRestart();
    }
}

void App::runLater(std::chrono::milliseconds delay, std::function<void()> task) {
    m_tasks.postAfter(delay, std::move(task));
}

Result<store::Connection> App::openDbLocked(const std::unique_lock<std::mutex>& lock) {
    const auto& path = m_state.dbPath(lock);
    if (path.empty()) {
        return Error{"database path is not set"};
    }
    return store::Connection::open(path, storeContext());
}

Result<store::Connection> App::openDb() {
    auto lock = m_state.lockDbPath();
    return openDbLocked(lock);
}

Result<App::UserDb> App::openDbWithUser() {
    auto conn = openDb();
    if (!conn) {
        return conn.error();
    }
    auto user = store::get_user_profile(*conn);
    if (!user) {
        return user.error();
    }
    return UserDb{std::move(conn).value(), std::move(user).value()};
}

void App::update_tray(bool signedIn, const std::string& email) {
    TrayMenuState menu;
    menu.signedIn = signedIn;
    menu.email = email;
    menu.permitted = m_ports.permissions.accessibility() && m_ports.permissions.screenRecording();
    if (signedIn) {
        auto lock = m_state.lockDbPath();
        if (auto conn = openDbLocked(lock)) {
            if (auto user = store::get_user_profile(*conn); user && user->has_value()) {
                const store::User& u = **user;
                if (u.currentProjectId) {
                    menu.hasProject = true;
                    for (const auto& p : u.projects) {
                        if (p.id == *u.currentProjectId) {
                            menu.projectName = p.name;
                            break;
                        }
                    }
                    // Any active session is a running timer, a break included: Stop ends it.
                    auto active = store::get_global_active_session(*conn);
                    menu.running = active && active->has_value();
                }
            }
        }
    }
    m_ports.shell.setTrayMenu(buildTrayMenu(menu));
}

void App::refresh_tray() {
    auto account = m_state.lockAccount();
    std::optional<std::string> email;
    if (auto conn = openDb()) {
        if (auto stored = store::get_user_email(*conn); stored && stored->has_value()) {
            email = **stored;
        }
    }
    update_tray(email.has_value(), email.value_or(""));
}

void App::notifyWithOpen(Notification notification) {
    notification.actions.push_back({"show", "Open Kelvora"});
    m_ports.notifier.notify(notification, [this](const std::string& action) {
        if (action == "show" || action == "default") {
            onTrayMenu("show");
        }
    });
}

void App::notifyWhenMainHidden(Notification notification) {
    m_ports.shell.runOnMain([this, notification = std::move(notification)]() mutable {
        if (!m_ports.shell.windowVisible("main")) {
            notifyWithOpen(std::move(notification));
        }
    });
}

Result<void> App::start(const std::filesystem::path& dataDir) {
    // The updater first: its settings are validated here, and an invalid one is fatal.
    if (auto registered = registerUpdater(); !registered) {
        return Error{"failed to register the updater: " + registered.message()};
    }

    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec || !std::filesystem::is_directory(dataDir)) {
        return Error{"failed to create app data dir"};
    }
    log::installFileSink(dataDir / "logs", config::kLogFileName);

    m_state.setDbPath(dataDir / config::kDatabaseFileName);

    {
        auto lock = m_state.lockDbPath();
        auto db = store::init_db(m_state.dbPath(lock), storeContext());
        if (!db) {
            log::consoleError("Failed to init db: " + db.message());
        }
        // Every process that opens the file runs this: the timer's commit each second then appends
        // to the log instead of waiting for the disk several times (docs/storage.md).
        if (db) {
            store::use_write_ahead_log(*db);
        }
    }

    // A session still marked active was running when the program last ended: close it where its
    // last heartbeat left it, so the hours the program was not running are not booked as work.
    if (auto conn = openDb()) {
        (void)store::close_stale_sessions(*conn);
    }
    forget_earlier_days(*this);

    // One upload pass, one import of today's sessions, then the periodic upload thread.
    m_link->start();

    start_idle_check(*this);
    // The menu follows the permissions as their answers change (a grant, a check that ended late).
    m_ports.permissions.onChange([this] { m_ports.shell.runOnMain([this] { refresh_tray(); }); });

    bool userPresent = false;
    std::string email;
    {
        // Read and shown under the account lock: the link started above may already be signing the
        // user out (a refused token refresh), and its signed-out menu must not be replaced by one read
        // before it.
        auto account = m_state.lockAccount();
        if (auto conn = openDb()) {
            if (auto stored = store::get_user_email(*conn); stored && stored->has_value()) {
                userPresent = true;
                email = **stored;
            }
        }
        if (!m_tray.show({userPresent ? TrayState::Stopped : TrayState::SignedOut, "--:--:--", ""})) {
            log::consoleError("Failed to generate tray icon, using default.");
        }
        update_tray(userPresent, email);
    }

    if (userPresent) {
        runLater(std::chrono::seconds(1), [this] { emit("request-login"); });
    }
    m_engine->startLoop();
    return {};
}

}  // namespace kelvora::core
