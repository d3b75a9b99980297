#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ports/Permissions.h"
#include "ports/ScreenCapturer.h"

namespace kelvora::platform {

/// One permission's answer from the backend that serves it.
struct PermissionAnswer {
    bool granted = false;
    /// Why not, in one plain sentence (empty while granted).
    std::string reason;
    /// A command that grants it, where one exists.
    std::string command;
};

/// The permissions of this session, each asked of the backend that serves its facility (the one the
/// platform factory chose), each with its reason while it is missing. Thread-safe.
class SessionPermissions final : public ports::Permissions {
public:
    struct Facility {
        /// The backend's name; empty when no backend serves the facility.
        std::string backend;
        /// Asks the backend, without a prompt. Without it the permission is missing for `unavailable`.
        std::function<PermissionAnswer()> check;
        /// Why the facility has no backend.
        std::string unavailable;
        /// Asks for the permission: the system's prompt where there is one, else what the backend
        /// can tell (a log line).
        std::function<void()> request;
        /// Whether `request` shows a prompt or a settings page that can grant the permission.
        bool prompts = false;
        /// Whether `check` may take long (a real capture): the main thread then never runs it.
        bool slow = false;
    };

    /// `mainThread` runs the host's main loop (the thread that builds the platform): asked there, a
    /// slow facility answers at once with its last known answer and checks again on a thread of its
    /// own; every other thread waits for the check as before.
    SessionPermissions(Facility input, Facility screen,
                       std::thread::id mainThread = std::this_thread::get_id());
    ~SessionPermissions() override;
    SessionPermissions(const SessionPermissions&) = delete;
    SessionPermissions& operator=(const SessionPermissions&) = delete;

    bool accessibility() override;
    bool screenRecording() override;
    void request(ports::PermissionKind kind) override;
    /// The reasons of the permissions that were missing at their last query.
    std::optional<std::string> reason() override;
    std::optional<ports::PermissionDetail> detail(ports::PermissionKind kind) override;
    /// Whether a backend has a prompt to ask for one of the permissions.
    bool requestable() override { return m_input.prompts || m_screen.prompts; }

    void onChange(std::function<void()> handler) override;
    /// Waits until no check runs in the background.
    void settle();

private:
    PermissionAnswer ask(ports::PermissionKind kind);
    /// The main thread's answer of a slow facility: the last known one, while a check runs behind.
    PermissionAnswer askBehind(ports::PermissionKind kind);

    Facility m_input;
    Facility m_screen;
    std::thread::id m_mainThread;
    std::mutex m_mutex;
    std::optional<PermissionAnswer> m_lastInput;
    std::optional<PermissionAnswer> m_lastScreen;
    std::function<void()> m_onChange;  // under m_mutex
    /// Whether the main thread was last told granted (nothing told yet: not granted), per facility.
    bool m_toldMain[2] = {false, false};  // under m_mutex
    /// One background check per facility at a time; joined before the next and at the end.
    std::mutex m_behindMutex;
    std::thread m_behind[2];
    bool m_behindRunning[2] = {false, false};
};

/// Whether a capturer really delivers the screen: the first monitor captured, and not every pixel
/// black (a route that yields black frames is refused, not granted). Granted answers are kept for
/// `keepGranted`, refusals for `keepRefused`, so a view asking every second does not capture every
/// second. Thread-safe.
class CaptureCheck {
public:
    CaptureCheck(std::function<std::unique_ptr<ports::ScreenCapturer>()> makeCapturer,
                 std::chrono::milliseconds keepGranted = std::chrono::seconds(60),
                 std::chrono::milliseconds keepRefused = std::chrono::seconds(5));
    PermissionAnswer operator()();

private:
    std::function<std::unique_ptr<ports::ScreenCapturer>()> m_makeCapturer;
    std::chrono::milliseconds m_keepGranted;
    std::chrono::milliseconds m_keepRefused;
    std::mutex m_mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, PermissionAnswer>> m_last;
};

}  // namespace kelvora::platform
