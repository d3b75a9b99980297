// The updater facility of the App: registration with the start-up check, the check and install the
// interface asks for, and the orderly part of the restart.
#include "core/App.h"

#include <utility>

#include "common/Log.h"
#include "core/TimerEngine.h"
#include "store/Sessions.h"
#include "updater/Updater.h"

namespace kelvora::core {

Result<void> App::registerUpdater() {
    updater::UpdaterSettings settings;
    settings.endpoint = m_settings.updateEndpoint;
    settings.publicKey = m_settings.updatePublicKey;
    settings.caFile = m_settings.link.caFile;
    auto current = updater::SemVer::parse(config::kVersion);
    if (!current) {
        return current.error();
    }
    auto created = updater::Updater::create(std::move(settings), *current, updater::detectInstallation());
    if (!created) {
        return created.error();
    }
    m_updater = std::move(created).value();

    // This version runs: the one it replaced can go. Then one check, off the start-up path.
    {
        std::lock_guard lock(m_updateMutex);
        m_startupCheckRunning = m_updater->enabled();
    }
    m_updateThread = std::thread([this] {
        // Folders of an update that was cut short (a download killed half-way) are of no use.
        m_updater->removeLeftovers();
        if (!m_updater->enabled()) {
            return;
        }
        log::console("Updater: Checking for updates");
        auto result = m_updater->check();
        if (!result) {
            log::consoleError("Updater: update check failed: " + result.message());
        } else if (result->has_value()) {
            log::console("Updater: Update to " + (*result)->version.text() + " available!");
        } else {
            log::console("Updater: No update found.");
        }
        {
            std::lock_guard lock(m_updateMutex);
            m_startupCheck = std::make_unique<Result<std::optional<updater::Release>>>(std::move(result));
            m_startupCheckRunning = false;
        }
        m_updateCv.notify_all();
    });
    // The version this one replaced stays beside it until this one has run for a while, so that a
    // failed start can still go back to it.
    runLater(m_settings.updateSettleTime, [this] {
        {
            std::lock_guard lock(m_updateMutex);
            if (m_installed) {
                return;  // beside it now is this version itself, kept for the restart
            }
        }
        m_updater->removePrevious();
    });
    return {};
}

bool App::sessionRunning() {
    if (auto conn = openDb()) {
        auto active = store::get_global_active_session(*conn);
        return active && active->has_value();
    }
    return false;
}

bool App::restartNowOrDefer(std::function<void()> resume) {
    if (!sessionRunning()) {
        return true;
    }
    log::console("Updater: the restart waits until the timer stops");
    std::lock_guard lock(m_updateMutex);
    m_deferredRestart = std::move(resume);
    return false;
}

void App::resumeDeferredRestart() {
    {
        std::lock_guard lock(m_updateMutex);
        if (!m_deferredRestart) {
            return;
        }
    }
    // Called while the engine publishes its state: the decision is the main thread's, later.
    m_ports.shell.runOnMain([this] {
        if (sessionRunning()) {
            return;  // a break or a new session follows: wait for its end
        }
        std::function<void()> resume;
        {
            std::lock_guard lock(m_updateMutex);
            resume = std::move(m_deferredRestart);
            m_deferredRestart = nullptr;
        }
        if (resume) {
            log::console("Updater: the timer stopped; restarting now");
            resume();
        }
    });
}

Result<std::optional<updater::Release>> App::checkForUpdate() {
    if (!m_updater) {
        return Error{"the updater is not registered"};
    }
    std::unique_ptr<Result<std::optional<updater::Release>>> startup;
    {
        std::unique_lock lock(m_updateMutex);
        m_updateCv.wait(lock, [this] { return !m_startupCheckRunning; });
        startup = std::move(m_startupCheck);
    }
    Result<std::optional<updater::Release>> result = startup ? std::move(*startup) : m_updater->check();
    std::lock_guard lock(m_updateMutex);
    if (result && result->has_value()) {
        m_available = std::make_unique<updater::Release>(**result);
    } else if (result) {
        m_available.reset();
    }
    return result;
}

Result<void> App::installUpdate() {
    if (!m_updater) {
        return Error{"the updater is not registered"};
    }
    std::unique_ptr<updater::Release> release;
    {
        std::lock_guard lock(m_updateMutex);
        if (m_available) {
            release = std::make_unique<updater::Release>(*m_available);
        }
    }
    if (!release) {
        return Error{"no update is available"};
    }
    // Installing swaps the program under a running session's feet: while a timer runs the update
    // waits for the next check. (A timer started during the download is kept: the restart waits
    // for its end, see restartNowOrDefer.)
    if (sessionRunning()) {
        return Error{"the update is installed when no timer runs"};
    }
    auto installed = m_updater->install(*release);
    std::lock_guard lock(m_updateMutex);
    if (installed) {
        m_available.reset();
        m_installed = true;
    } else {
        m_updater->removeLeftovers();
    }
    return installed;
}

std::filesystem::path App::prepareRestart() {
    if (sessionRunning()) {
        (void)m_engine->stop_timer_internal();
    }
    return m_updater ? m_updater->restartExecutable() : std::filesystem::path();
}

}  // namespace kelvora::core
