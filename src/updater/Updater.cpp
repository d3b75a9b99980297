/*
 * Finds and installs newer releases for a per-user bundle. check() fetches and evaluates the
 * manifest, passes over versions recorded as failed and resolves relative archive addresses.
 * install() downloads into a locked temporary folder beside the bundle, verifies the minisign
 * signature, unpacks, checks the version file and that the new executable answers --version, then
 * swaps it with the installed bundle in one atomic exchange and keeps the old one as a hidden
 * "previous" sibling. rollBackInstall swaps that sibling back and adds the version to a failed
 * list beside the bundle, which check() and install() consult.
 */
#include "updater/Updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Address.h"
#include "common/Log.h"
#include "service/HttpClient.h"

namespace kelvora::updater {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Exchanges two paths atomically (both must exist).
bool exchange(const fs::path& a, const fs::path& b) {
    // renameat2 with RENAME_EXCHANGE swaps both names in one step, so neither path is ever
    // missing. It fails when either path is absent or they lie on different file systems; errno is
    // left for the caller's message.
    return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

/// A folder removed with everything in it when the guard ends. While the guard lives the folder is
/// locked (flock), so that another process's clean-up of leftovers passes it by.
class TempFolder {
public:
    // If the folder cannot be opened, m_fd stays negative: the folder is not locked but is still
    // removed when the guard ends.
    explicit TempFolder(fs::path path) : m_path(std::move(path)) {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_EX);
        }
    }
    // Contents are removed before the descriptor closes and releases the lock, so another process
    // cannot lock and remove the folder while it is still being emptied. Removal errors are
    // ignored.
    ~TempFolder() {
        if (!m_path.empty()) {
            std::error_code ec;
            fs::remove_all(m_path, ec);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    int m_fd = -1;
};

// For root "/home/u/kelvora" the pattern is "/home/u/.kelvora.update-XXXXXX". mkdtemp rewrites the
// six X characters in place, which needs a writable NUL-terminated buffer; removeLeftovers relies
// on exactly six characters following the prefix.
Result<fs::path> makeTempFolder(const fs::path& beside) {
    std::string pattern =
        (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return Error{"cannot create a temporary folder beside " + beside.string()};
    }
    return fs::path(buffer.data());
}

// A file that cannot be opened yields empty text. Only trailing whitespace, such as the final line
// break, is removed.
std::string readTrimmed(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
        s.pop_back();
    }
    return s;
}

fs::path previousPath(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + kPreviousSuffix);
}

}  // namespace

Result<std::string> validateUpdateUrl(std::string_view url) {
    const std::string l = common::asciiLower(url);
    const bool https = l.starts_with("https://");
    const bool http = l.starts_with("http://");
    if (!https && !http) {
        return Error{"invalid update address \"" + std::string(url) + "\": it must start with https://"};
    }
    std::string_view rest = std::string_view(l).substr(https ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return Error{"invalid update address \"" + std::string(url) + "\": no host"};
    }
    std::string_view host = authority;
    if (host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (http && !common::isLoopbackHost(host)) {
        return Error{"invalid update address \"" + std::string(url) +
                     "\": plain http is only allowed for loopback hosts"};
    }
    return std::string(url);
}

// "/home/u/kelvora/bin/kelvora" is a Bundle rooted at "/home/u/kelvora" when the version file and
// install.sh sit there. "/usr/bin/kelvora" or "/usr/local/bin/kelvora" is a Package. Any other
// path keeps the default kind, with root set to the executable's folder.
Installation classifyExecutable(const fs::path& executable) {
    Installation i;
    i.executableName = executable.filename().string();
    const fs::path bin = executable.parent_path();
    i.root = bin;
    std::error_code ec;
    if (bin.filename() == "bin") {
        const fs::path top = bin.parent_path();
        if (fs::is_regular_file(top / kBundleVersionFile, ec) &&
            fs::is_regular_file(top / "install.sh", ec)) {
            i.kind = InstallKind::Bundle;
            i.root = top;
            return i;
        }
        if (top == "/usr" || top == "/usr/local") {
            i.kind = InstallKind::Package;
        }
    }
    return i;
}

Installation detectInstallation() {
    std::error_code ec;
    // The link gives the running executable's real path. If it cannot be read, a default
    // Installation is returned.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return classifyExecutable(self);
}

// An empty endpoint or key gives a working but disabled updater whose check and install return
// errors. A bad address or key fails creation instead.
Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings, SemVer current,
                                                 Installation installation) {
    std::unique_ptr<Updater> u(new Updater(std::move(settings), std::move(current), std::move(installation)));
    if (u->m_settings.endpoint.empty() || u->m_settings.publicKey.empty()) {
        return u;  // updates are off in this build
    }
    if (auto url = validateUpdateUrl(u->m_settings.endpoint); !url) {
        return url.error();
    }
    auto key = minisign::parsePublicKey(u->m_settings.publicKey);
    if (!key) {
        return key.error();
    }
    u->m_key = *key;
    u->m_enabled = true;
    return u;
}

Updater::Updater(UpdaterSettings settings, SemVer current, Installation installation)
    : m_settings(std::move(settings)),
      m_current(std::move(current)),
      m_installation(std::move(installation)) {
    m_target.arch = buildArch();
    m_target.bundleType = m_installation.kind == InstallKind::Package ? "deb" : "bundle";
    service::HttpSettings http;
    http.connectTimeout = m_settings.connectTimeout;
    // Each request names its own limit: a check's is short, a download's long.
    http.totalTimeout = m_settings.checkTimeout;
    http.caFile = m_settings.caFile;
    // This cap fits manifests; install gives each download request its own limit from
    // maxDownloadBytes.
    http.maxResponseBytes = 4u * 1024u * 1024u;  // manifests
    m_http = std::make_unique<service::HttpClient>(http);
}

Updater::~Updater() = default;

void Updater::cancel() {
    m_http->cancelAll();
}

InstallTimings Updater::lastTimings() const {
    // install writes m_timings under the same mutex, so the copy is never half-updated.
    std::lock_guard lock(m_timingsMutex);
    return m_timings;
}

Result<std::optional<Release>> Updater::check() const {
    if (!m_enabled) {
        return Error{"updates are not configured in this build"};
    }
    service::HttpRequest request;
    request.method = "GET";
    request.url = expandEndpoint(m_settings.endpoint, m_current.text(), m_target);
    request.headers = {"Accept: application/json", "User-Agent: kelvora-updater/" + m_current.text()};
    request.totalTimeout = m_settings.checkTimeout;
    auto response = m_http->send(request);
    if (!response) {
        return response.error();
    }
    auto found = evaluateResponse(response->status, response->body, m_current, m_target);
    // A version recorded as failed here counts as "no release", not as an error.
    if (found && found->has_value() && versionFailed(m_installation, (*found)->version.text())) {
        log::console("Updater: " + (*found)->version.text() +
                     " could not run here before; waiting for a newer release");
        return std::optional<Release>{};
    }
    // A relative archive address is relative to the manifest's own address.
    if (found && found->has_value() && (*found)->url.find("://") == std::string::npos) {
        std::string base = request.url.substr(0, request.url.find_first_of("?#"));
        base = base.substr(0, base.rfind('/') + 1);
        (*found)->url = base + (*found)->url;
    }
    return found;
}

fs::path Updater::restartExecutable() const {
    // A Bundle restarts from root/bin/name; other kinds from root/name.
    return m_installation.root / (m_installation.kind == InstallKind::Bundle ? "bin" : "") /
           m_installation.executableName;
}

void Updater::removePrevious() const {
    if (m_installation.kind != InstallKind::Bundle) {
        return;
    }
    std::error_code ec;
    const fs::path previous = previousPath(m_installation.root);
    // symlink_status makes a dangling link at that path count as present, so it is removed too.
    if (fs::exists(fs::symlink_status(previous, ec))) {
        fs::remove_all(previous, ec);
    }
}

int Updater::removeLeftovers() const {
    if (m_installation.kind != InstallKind::Bundle) {
        return 0;
    }
    const std::string prefix = "." + m_installation.root.filename().string() + ".update-";
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(m_installation.root.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // Only real directories, not links, named with the prefix plus exactly the six characters
        // mkdtemp adds, are candidates.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            fs::is_directory(fs::symlink_status(entry.path(), ec))) {
            leftovers.push_back(entry.path());
        }
    }
    // An install in progress in another process holds its folder locked: it is not a leftover.
    std::erase_if(leftovers, [](const fs::path& folder) {
        // A folder that cannot be opened counts as not busy and stays in the list.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // LOCK_NB fails at once when another process holds the lock that its TempFolder takes;
        // closing the descriptor releases this test lock.
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    });
    int removed = 0;
    for (const fs::path& folder : leftovers) {
        // remove_all returns -1 on error; only complete removals are counted.
        if (fs::remove_all(folder, ec) != static_cast<std::uintmax_t>(-1) && !ec) {
            ++removed;
        }
    }
    if (removed > 0) {
        log::info("Updater: removed " + std::to_string(removed) + " folder(s) an interrupted update left");
    }
    return removed;
}

bool rollBackInstall(const Installation& installation) {
    const fs::path previous = previousPath(installation.root);
    std::error_code ec;
    // Returns false when there is no previous version to go back to or the install is not a
    // Bundle.
    if (installation.kind != InstallKind::Bundle || !fs::is_directory(previous, ec)) {
        return false;
    }
    // The version that could not start is never installed again.
    const std::string failed = readTrimmed(installation.root / kBundleVersionFile);
    if (!exchange(previous, installation.root)) {
        return false;
    }
    if (!failed.empty()) {
        recordFailedVersion(installation, failed);
    }
    return true;
}

namespace {
fs::path failedListPath(const Installation& installation) {
    return installation.root.parent_path() / ("." + installation.root.filename().string() + kFailedSuffix);
}
}  // namespace

void recordFailedVersion(const Installation& installation, std::string_view version) {
    // A version is appended only once; other kinds never record.
    if (installation.kind != InstallKind::Bundle || versionFailed(installation, version)) {
        return;
    }
    std::ofstream out(failedListPath(installation), std::ios::app);
    out << version << '\n';
    log::consoleError("Updater: version " + std::string(version) +
                      " cannot run here; it is not installed again, only a newer release is");
}

bool versionFailed(const Installation& installation, std::string_view version) {
    if (installation.kind != InstallKind::Bundle) {
        return false;
    }
    // A missing list means no version failed. Lines must match the version text exactly.
    std::ifstream in(failedListPath(installation));
    std::string line;
    while (std::getline(in, line)) {
        if (line == version) {
            return true;
        }
    }
    return false;
}

Result<void> probeVersion(const fs::path& executable, std::string_view version,
                          std::chrono::milliseconds limit) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of other programs; dup2 below gives the child a stdout
    // copy without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return Error{std::string("cannot create a pipe: ") + std::strerror(errno)};
    }
    const std::string path = executable.string();
    // The path string is built before fork so the child needs no allocation.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return Error{std::string("cannot start it: ") + std::strerror(errno)};
    }
    // setpgid makes the child lead its own process group, so kill(-pid) below also reaches
    // anything it starts. Exit status 127 means execv failed.
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::setpgid(0, 0);
        const char* argv[] = {path.c_str(), "--version", nullptr};
        ::execv(path.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = Clock::now() + limit;
    std::string output;
    bool timedOut = false;
    std::array<char, 512> buffer{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // poll waits at most the time left before the deadline.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll error other than EINTR stops reading without counting as a timeout.
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
        if (n <= 0) {
            break;  // the program closed its output
        }
        // Reading goes on past the cap to drain the pipe; what is kept stays under 4096 plus one
        // buffer of 512.
        if (output.size() < 4096) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    // Its output is closed; it has until the deadline to end.
    int status = 0;
    bool ended = false;
    // Polled every 5 ms with WNOHANG so the wait ends at the same deadline as the reads.
    while (!timedOut) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            ended = done == pid;
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child not reaped is killed, group and process, then waited for so no zombie remains.
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timedOut) {
        return Error{"it did not answer --version within " + std::to_string(limit.count()) + " ms"};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Error{WIFEXITED(status) ? "--version ended with status " + std::to_string(WEXITSTATUS(status))
                                       : "--version ended on signal " + std::to_string(WTERMSIG(status))};
    }
    // Succeeds only when a whitespace-separated word equals the version: "kelvora 1.2.3" names
    // 1.2.3, "v1.2.3" does not.
    std::istringstream words(output);
    std::string word;
    while (words >> word) {
        if (word == version) {
            return {};
        }
    }
    return Error{"--version did not name " + std::string(version)};
}

Result<void> Updater::install(const Release& release) {
    if (!m_enabled) {
        return Error{"updates are not configured in this build"};
    }
    if (m_installation.kind == InstallKind::Package) {
        return Error{"Kelvora " + release.version.text() +
                     " is available; this copy is managed by the package manager, which installs it"};
    }
    if (m_installation.kind != InstallKind::Bundle) {
        return Error{"Kelvora " + release.version.text() +
                     " is available; updates are installed only into the per-user bundle"};
    }
    // The address and signature are checked before anything is downloaded.
    if (auto url = validateUpdateUrl(release.url); !url) {
        return url.error();
    }
    auto signature = minisign::parseSignature(release.signature);
    if (!signature) {
        return signature.error();
    }
    // One install at a time per Updater.
    std::lock_guard lock(m_installMutex);
    InstallTimings timings;

    auto tempPath = makeTempFolder(m_installation.root);
    if (!tempPath) {
        return tempPath.error();
    }
    // The guard removes the folder on every return, taking with it the archive, a refused bundle,
    // or the new bundle after a swap back.
    TempFolder temp(*tempPath);

    // 1. Download to a file of its own, no larger than the cap.
    auto start = Clock::now();
    const fs::path archive = temp.path() / "update.tar.gz";
    {
        std::ofstream file(archive, std::ios::binary);
        if (!file) {
            return Error{"cannot create " + archive.string()};
        }
        service::HttpRequest request;
        request.method = "GET";
        request.url = release.url;
        request.headers = {"Accept: application/octet-stream",
                           "User-Agent: kelvora-updater/" + m_current.text()};
        request.maxResponseBytes = static_cast<std::size_t>(m_settings.maxDownloadBytes);
        request.totalTimeout = m_settings.downloadTimeout;
        request.stallTimeout = m_settings.downloadStallTimeout;
        // The sink reports the stream's state after each piece, so a failed write is seen during
        // the download.
        request.bodySink = [&file](std::string_view piece) {
            file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return static_cast<bool>(file);
        };
        auto response = m_http->send(request);
        if (!response) {
            return Error{"the update could not be downloaded: " + response.message()};
        }
        if (!response->success()) {
            return Error{"the update could not be downloaded: " + response->statusText()};
        }
        // Closing flushes buffered data; a failure there would otherwise pass unseen.
        file.close();
        if (!file) {
            return Error{"cannot write " + archive.string()};
        }
    }
    timings.download = since(start);

    // 2. The signature, before anything of the archive is looked at.
    start = Clock::now();
    if (auto verified = minisign::verifyFile(m_key, *signature, archive); !verified) {
        return verified.error();
    }
    timings.verify = since(start);

    // 3. Unpack beside the bundle (same file system, so the swap is a rename).
    start = Clock::now();
    const fs::path unpacked = temp.path() / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec) {
        return Error{"cannot create " + unpacked.string()};
    }
    if (auto done = unpackTarGz(archive, unpacked, m_settings.unpack); !done) {
        return done.error();
    }
    // The archive is no longer needed once unpacked; a removal error is ignored.
    fs::remove(archive, ec);
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
        top.push_back(entry.path());
    }
    // Exactly one top-level entry, and a real directory rather than a link.
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0], ec))) {
        return Error{"the update archive must hold exactly one folder"};
    }
    const fs::path bundle = top[0];
    const std::string bundleVersion = readTrimmed(bundle / kBundleVersionFile);
    auto parsedVersion = SemVer::parse(bundleVersion);
    // Besides parsing and comparing equal, which ignores build metadata, the text must match
    // exactly, so a version file reading "1.2.3+b" is refused for release 1.2.3.
    if (!parsedVersion || !(*parsedVersion == release.version) || bundleVersion != release.version.text()) {
        return Error{"the update archive holds version \"" + bundleVersion + "\", not " +
                     release.version.text()};
    }
    const fs::path executable = bundle / "bin" / m_installation.executableName;
    // symlink_status refuses a link in place of the executable; access checks it may be executed.
    if (!fs::is_regular_file(fs::symlink_status(executable, ec)) || access(executable.c_str(), X_OK) != 0) {
        return Error{"the update archive has no bin/" + m_installation.executableName};
    }
    // The new program must run here before it replaces one that does.
    if (auto ran = probeVersion(executable, release.version.text(), m_settings.probeTimeout); !ran) {
        // A bundle that cannot run is recorded, so check() passes over this version from now on.
        recordFailedVersion(m_installation, release.version.text());
        return Error{"Kelvora " + release.version.text() + " cannot run here: " + ran.message()};
    }
    timings.unpack = since(start);

    // 4. Swap: one atomic exchange puts the new bundle in place; the old one moves beside it.
    start = Clock::now();
    const fs::path previous = previousPath(m_installation.root);
    // A stale previous version is cleared so the rename below has a free name; errors are ignored.
    fs::remove_all(previous, ec);
    // After the exchange the root holds the new bundle and the bundle path inside the temporary
    // folder holds the old one.
    if (!exchange(bundle, m_installation.root)) {
        return Error{"cannot put the update in place: " + std::string(std::strerror(errno))};
    }
    if (std::rename(bundle.c_str(), previous.c_str()) != 0) {
        // Swap back: the old bundle returns to its place, the new one goes with the temporary folder.
        const std::string reason = std::strerror(errno);
        // The result of the swap back is not checked.
        exchange(bundle, m_installation.root);
        return Error{"cannot keep the previous version: " + reason};
    }
    timings.swap = since(start);
    {
        // Timings are published only after a complete install.
        std::lock_guard timingsLock(m_timingsMutex);
        m_timings = timings;
    }
    log::info("Updater: installed " + release.version.text() + " (download " +
              std::to_string(timings.download.count()) + " ms, verify " +
              std::to_string(timings.verify.count()) + " ms, unpack " +
              std::to_string(timings.unpack.count()) + " ms, swap " + std::to_string(timings.swap.count()) +
              " ms)");
    return {};
}

}  // namespace kelvora::updater
