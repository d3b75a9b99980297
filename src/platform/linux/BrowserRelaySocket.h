#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Result.h"
#include "ports/BrowserRelay.h"

/// The local channel between the browsers' native-messaging hosts and the app. Each host listens on
/// its own Unix socket in a folder only the user can enter ("$XDG_RUNTIME_DIR/kelvora-browser", mode
/// 0700, the sockets 0600); whoever connects gets the host's current report as one JSON line, and the
/// connection is closed. Both ends check the other's user id (SO_PEERCRED), so a socket that another
/// user managed to place or reach is never trusted. There is deliberately no TCP variant: web pages can
/// reach loopback ports, they cannot reach these sockets.
namespace kelvora::platform {

/// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

/// The relays' folder under $XDG_RUNTIME_DIR. With `create`, makes it (mode 0700) when missing. An
/// Error when $XDG_RUNTIME_DIR is unset or relative, or when the folder is not private (see
/// checkPrivateDirectory).
common::Result<std::filesystem::path> relayDirectory(bool create);

/// An Error unless `dir` is a real folder (not a symbolic link) owned by this process's user that no
/// one else may read, write or enter.
common::Result<void> checkPrivateDirectory(const std::filesystem::path& dir);

/// True when the process at the other end of the connected Unix socket `fd` runs as this process's
/// user (its credentials as of connect() or listen()).
bool peerIsSameUser(int fd);

/// A listening Unix socket, mode 0600, removed again on destruction. Move-only.
class RelayListener {
public:
    /// Binds and listens at `path`, replacing a stale socket of ours left there. The folder is not
    /// checked here: callers pass a path inside relayDirectory().
    static common::Result<RelayListener> listen(const std::filesystem::path& path);

    RelayListener(RelayListener&&) noexcept = default;
    RelayListener& operator=(RelayListener&&) noexcept = default;
    ~RelayListener();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }

    /// Accepts one pending connection. nullopt when none is pending or when the peer runs as another
    /// user (that connection is closed at once, unanswered).
    std::optional<UniqueFd> acceptSameUser();

private:
    RelayListener(UniqueFd fd, std::filesystem::path path, ino_t inode);
    UniqueFd m_fd;
    std::filesystem::path m_path;
    ino_t m_inode = 0;
};

/// Why reading a relay failed.
enum class RelayReadFailure { Refused, NotSameUser, TimedOut, TooLarge, Other };

/// Connects to the relay socket at `path`, checks that its listener runs as this user and reads
/// everything it sends until it closes, within `timeout` and at most `cap` bytes.
std::variant<std::string, RelayReadFailure> readRelay(const std::filesystem::path& path,
                                                      std::chrono::milliseconds timeout, std::size_t cap);

/// The report as the one JSON line a relay sends (without the line feed).
std::string encodeReport(const ports::BrowserTabReport& report);
/// nullopt for anything that is not a report object.
std::optional<ports::BrowserTabReport> decodeReport(std::string_view line);
/// Everything a relay sent until it closed: the report line, its line end dropped; nullopt for
/// anything else.
std::optional<ports::BrowserTabReport> decodeRelayAnswer(std::string_view text);

/// Reads the reports of every relay in the relays' folder, each within a third of the time-out and all
/// of them within the time-out. Sockets that refuse connections (their host is gone) are removed.
class SocketBrowserRelay final : public ports::BrowserRelay {
public:
    /// `directory`: where the sockets are; default relayDirectory() as found at each call.
    explicit SocketBrowserRelay(std::optional<std::filesystem::path> directory = std::nullopt);
    std::vector<ports::BrowserTabReport> reports(std::chrono::milliseconds timeout) override;

    /// Longest a report may be: an address is capped by the browser's 1 MB message limit.
    static constexpr std::size_t kReportCap = 2 * 1024 * 1024;

private:
    std::optional<std::filesystem::path> m_directory;
};

}  // namespace kelvora::platform
