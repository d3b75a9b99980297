#include "platform/linux/BrowserRelaySocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace kelvora::platform {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.release();
    }
    return *this;
}

namespace {

std::string systemMessage(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

/// The socket address for `path`, or nullopt when the path does not fit.
std::optional<sockaddr_un> socketAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<void> checkPrivateDirectory(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return Error{systemMessage(dir.string())};
    }
    if (!S_ISDIR(info.st_mode)) {
        return Error{dir.string() + " is not a folder"};
    }
    if (info.st_uid != ::geteuid()) {
        return Error{dir.string() + " belongs to another user"};
    }
    if ((info.st_mode & 077) != 0) {
        return Error{dir.string() + " is open to other users"};
    }
    return common::success();
}

Result<fs::path> relayDirectory(bool create) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return Error{"XDG_RUNTIME_DIR is not set to an absolute path"};
    }
    fs::path dir = fs::path(runtime) / "kelvora-browser";
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{systemMessage(dir.string())};
    }
    if (auto checked = checkPrivateDirectory(dir); !checked) {
        return checked.error();
    }
    return dir;
}

bool peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == ::geteuid();
}

RelayListener::RelayListener(UniqueFd fd, fs::path path, ino_t inode)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_inode(inode) {}

RelayListener::~RelayListener() {
    if (!m_fd.valid()) {
        return;  // moved from
    }
    // Remove the socket only while it is still ours: a newer host may have taken the name over.
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) == 0 && info.st_ino == m_inode && S_ISSOCK(info.st_mode)) {
        ::unlink(m_path.c_str());
    }
}

Result<RelayListener> RelayListener::listen(const fs::path& path) {
    const auto address = socketAddress(path);
    if (!address) {
        return Error{"socket path too long: " + path.string()};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return Error{systemMessage("socket")};
    }
    // A socket left by a host that died (pids are reused) would make bind() fail; anything else at
    // that name is not ours to remove.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            return Error{path.string() + " exists and is not a socket of ours"};
        }
        ::unlink(path.c_str());
    }
    // The mode must be right from the first moment the name exists, hence the umask around bind().
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        errno = bindError;
        return Error{systemMessage("bind " + path.string())};
    }
    struct stat info {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0) {
        const std::string message = systemMessage(path.string());
        ::unlink(path.c_str());
        return Error{message};
    }
    if (::listen(fd.get(), 8) != 0) {
        const std::string message = systemMessage("listen");
        ::unlink(path.c_str());
        return Error{message};
    }
    return RelayListener(std::move(fd), path, info.st_ino);
}

std::optional<UniqueFd> RelayListener::acceptSameUser() {
    UniqueFd connection(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid() || !peerIsSameUser(connection.get())) {
        return std::nullopt;
    }
    return connection;
}

std::variant<std::string, RelayReadFailure> readRelay(const fs::path& path, std::chrono::milliseconds timeout,
                                                      std::size_t cap) {
    const auto deadline = Clock::now() + timeout;
    const auto address = socketAddress(path);
    if (!address) {
        return RelayReadFailure::Other;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return RelayReadFailure::Other;
    }
    // A Unix stream connect either completes at once or fails (EAGAIN: the listener's backlog is full).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return errno == ECONNREFUSED ? RelayReadFailure::Refused : RelayReadFailure::Other;
    }
    if (!peerIsSameUser(fd.get())) {
        return RelayReadFailure::NotSameUser;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        pollfd waiting{fd.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return RelayReadFailure::TimedOut;
        }
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return RelayReadFailure::Other;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > cap) {
            return RelayReadFailure::TooLarge;
        }
    }
}

std::string encodeReport(const ports::BrowserTabReport& report) {
    nlohmann::ordered_json json = {{"family", report.family},     {"browserPid", report.browserPid},
                                   {"focused", report.focused},   {"private", report.privateWindow},
                                   {"tabTitle", report.tabTitle}, {"windowTitle", report.windowTitle},
                                   {"address", report.address}};
    // Titles and addresses come from web pages: replace invalid UTF-8 rather than fail.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ports::BrowserTabReport> decodeReport(std::string_view line) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    try {
        ports::BrowserTabReport report;
        report.family = json.at("family").get<std::string>();
        // Only a whole number that fits: converting a larger or fractional one is undefined.
        if (const auto pid = json.find("browserPid"); pid != json.end()) {
            if (!pid->is_number_integer() ||
                (pid->is_number_unsigned() && pid->get<std::uint64_t>() > std::uint64_t{INT64_MAX})) {
                return std::nullopt;
            }
            report.browserPid = pid->get<std::int64_t>();
        }
        report.focused = json.at("focused").get<bool>();
        report.privateWindow = json.value("private", false);
        report.tabTitle = json.value("tabTitle", std::string());
        report.windowTitle = json.value("windowTitle", std::string());
        report.address = json.value("address", std::string());
        return report;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<ports::BrowserTabReport> decodeRelayAnswer(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return decodeReport(text);
}

SocketBrowserRelay::SocketBrowserRelay(std::optional<fs::path> directory)
    : m_directory(std::move(directory)) {}

std::vector<ports::BrowserTabReport> SocketBrowserRelay::reports(std::chrono::milliseconds timeout) {
    // One silent relay must not use up the time of the others.
    const auto each = std::max(timeout / 3, std::chrono::milliseconds(1));
    std::vector<ports::BrowserTabReport> found;
    fs::path dir;
    if (m_directory) {
        dir = *m_directory;
        if (!checkPrivateDirectory(dir)) {
            return found;
        }
    } else {
        auto located = relayDirectory(false);
        if (!located) {
            return found;
        }
        dir = std::move(*located);
    }
    std::error_code error;
    std::vector<fs::path> sockets;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".sock" && entry.is_socket(error)) {
            sockets.push_back(entry.path());
        }
    }
    std::sort(sockets.begin(), sockets.end());
    const auto deadline = Clock::now() + timeout;
    for (const auto& socket : sockets) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
        auto read = readRelay(socket, std::min(left, each), kReportCap);
        if (const auto* failure = std::get_if<RelayReadFailure>(&read)) {
            // Refused: its host is gone. A host binds before it listens, so only a socket that has
            // existed for a while is taken for a stale one.
            struct stat info {};
            if (*failure == RelayReadFailure::Refused && ::lstat(socket.c_str(), &info) == 0 &&
                info.st_uid == ::geteuid() && std::time(nullptr) - info.st_mtime > 10) {
                ::unlink(socket.c_str());
            }
            continue;
        }
        if (auto report = decodeRelayAnswer(std::get<std::string>(read))) {
            found.push_back(std::move(*report));
        }
    }
    return found;
}

}  // namespace kelvora::platform
