#pragma once

#include "core/Vocabulary.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/InputActivity.h"

namespace kelvora::core {

/// What this host records while a timer runs, as far as its facilities go (the project's screenshot
/// switch and the permissions come on top): the day view tells the user.
struct RecordingFacilities {
    bool screenshots = false;
    bool windowSamples = false;
    bool browserAddresses = false;
};

/// The one managed shared state of the application. Thread-safe through its own locks.
class AppState {
public:
    explicit AppState(std::shared_ptr<InputActivity> inputActivity)
        : m_inputActivity(std::move(inputActivity)) {}

    /// The timer's state has one owner: every transition (start, stop, split, break start and end,
    /// limit stop, project switch, idle stop, sign-in and sign-out) reads the rows, decides and
    /// writes them, and publishes the outcome (tracking flag, "timer-active", tray menu) while
    /// holding this lock, so no two transitions interleave. Taken after lockAccount() and before
    /// lockDbPath(); never held while waiting for the main thread.
    std::unique_lock<std::mutex> lockEngine() { return std::unique_lock(m_engineMutex); }
    /// Orders sign-in, sign-out and the storing of refreshed tokens: who is signed in cannot change
    /// while it is held. Taken before lockEngine(). Secret-service calls happen under it, so the
    /// tick never waits for it.
    std::unique_lock<std::mutex> lockAccount() { return std::unique_lock(m_accountMutex); }

    /// The lock every database user takes at least while it opens its connection. Never taken twice
    /// by one holder.
    std::unique_lock<std::mutex> lockDbPath() { return std::unique_lock(m_dbPathMutex); }
    /// The database path; the caller holds `lock` (from lockDbPath).
    const std::filesystem::path& dbPath(const std::unique_lock<std::mutex>& /*lock*/) const {
        return m_dbPath;
    }
    void setDbPath(std::filesystem::path path) {
        std::lock_guard lock(m_dbPathMutex);
        m_dbPath = std::move(path);
        ++m_dbPathChanges;
    }
    /// How often the path was set: a connection kept across calls is reopened once this moves.
    std::uint64_t dbPathChanges(const std::unique_lock<std::mutex>& /*lock*/) const {
        return m_dbPathChanges;
    }

    const std::shared_ptr<InputActivity>& inputActivity() const { return m_inputActivity; }

    /// Length in seconds of the last detected idle gap.
    std::optional<std::uint64_t> idleTime() const {
        std::lock_guard lock(m_idleMutex);
        return m_idleTime;
    }
    void setIdleTime(std::optional<std::uint64_t> seconds) {
        std::lock_guard lock(m_idleMutex);
        m_idleTime = seconds;
        if (!seconds) {
            m_idleProject.reset();
        }
    }
    /// The project whose running session the last idle gap interrupted; empty when no session of a
    /// project ran or once the gap is answered.
    std::optional<std::string> idleProject() const {
        std::lock_guard lock(m_idleMutex);
        return m_idleProject;
    }
    /// Records a detected gap with the project it belongs to.
    void setIdleGap(std::uint64_t seconds, std::optional<std::string> projectId) {
        std::lock_guard lock(m_idleMutex);
        m_idleTime = seconds;
        m_idleProject = std::move(projectId);
    }

    RecordingFacilities recording() const {
        std::lock_guard lock(m_idleMutex);
        return m_recording;
    }
    void setRecording(RecordingFacilities facilities) {
        std::lock_guard lock(m_idleMutex);
        m_recording = facilities;
    }

private:
    std::mutex m_accountMutex;
    std::mutex m_engineMutex;
    std::mutex m_dbPathMutex;
    std::filesystem::path m_dbPath;
    std::uint64_t m_dbPathChanges = 0;
    std::shared_ptr<InputActivity> m_inputActivity;
    mutable std::mutex m_idleMutex;
    std::optional<std::uint64_t> m_idleTime;
    std::optional<std::string> m_idleProject;
    RecordingFacilities m_recording;  // under m_idleMutex too: both are small and rarely touched
};

}  // namespace kelvora::core
