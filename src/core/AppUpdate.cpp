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
        m_updater->removePrevious();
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
    return {};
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
    // Installing swaps the program under a running session's feet and the restart would end it:
    // while a timer runs the update waits for the next check.
    if (auto conn = openDb()) {
        if (auto active = store::get_global_active_session(*conn); active && active->has_value()) {
            return Error{"the update is installed when no timer runs"};
        }
    }
    auto installed = m_updater->install(*release);
    if (installed) {
        std::lock_guard lock(m_updateMutex);
        m_available.reset();
    }
    return installed;
}

std::filesystem::path App::prepareRestart() {
    if (auto conn = openDb()) {
        if (auto active = store::get_global_active_session(*conn); active && active->has_value()) {
            (void)m_engine->stop_timer_internal();
        }
    }
    return m_updater ? m_updater->restartExecutable() : std::filesystem::path();
}

}  // namespace kelvora::core
