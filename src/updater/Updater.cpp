#include "updater/Updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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
    return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

/// A folder removed with everything in it when the guard ends, unless released.
class TempFolder {
public:
    explicit TempFolder(fs::path path) : m_path(std::move(path)) {}
    ~TempFolder() {
        if (!m_path.empty()) {
            std::error_code ec;
            fs::remove_all(m_path, ec);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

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
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return classifyExecutable(self);
}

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
    http.totalTimeout = std::max(m_settings.checkTimeout, m_settings.downloadTimeout);
    http.caFile = m_settings.caFile;
    http.maxResponseBytes = 4u * 1024u * 1024u;  // manifests
    m_http = std::make_unique<service::HttpClient>(http);
}

Updater::~Updater() = default;

void Updater::cancel() {
    m_http->cancelAll();
}

InstallTimings Updater::lastTimings() const {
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
    auto response = m_http->send(request);
    if (!response) {
        return response.error();
    }
    auto found = evaluateResponse(response->status, response->body, m_current, m_target);
    // A relative archive address is relative to the manifest's own address.
    if (found && found->has_value() && (*found)->url.find("://") == std::string::npos) {
        std::string base = request.url.substr(0, request.url.find_first_of("?#"));
        base = base.substr(0, base.rfind('/') + 1);
        (*found)->url = base + (*found)->url;
    }
    return found;
}

fs::path Updater::restartExecutable() const {
    return m_installation.root / (m_installation.kind == InstallKind::Bundle ? "bin" : "") /
           m_installation.executableName;
}

void Updater::removePrevious() const {
    if (m_installation.kind != InstallKind::Bundle) {
        return;
    }
    std::error_code ec;
    const fs::path previous = previousPath(m_installation.root);
    if (fs::exists(fs::symlink_status(previous, ec))) {
        fs::remove_all(previous, ec);
    }
}

bool rollBackInstall(const Installation& installation) {
    const fs::path previous = previousPath(installation.root);
    std::error_code ec;
    if (installation.kind != InstallKind::Bundle || !fs::is_directory(previous, ec)) {
        return false;
    }
    return exchange(previous, installation.root);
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
    if (auto url = validateUpdateUrl(release.url); !url) {
        return url.error();
    }
    auto signature = minisign::parseSignature(release.signature);
    if (!signature) {
        return signature.error();
    }
    std::lock_guard lock(m_installMutex);
    InstallTimings timings;

    auto tempPath = makeTempFolder(m_installation.root);
    if (!tempPath) {
        return tempPath.error();
    }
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
    fs::remove(archive, ec);
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
        top.push_back(entry.path());
    }
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0], ec))) {
        return Error{"the update archive must hold exactly one folder"};
    }
    const fs::path bundle = top[0];
    const std::string bundleVersion = readTrimmed(bundle / kBundleVersionFile);
    auto parsedVersion = SemVer::parse(bundleVersion);
    if (!parsedVersion || !(*parsedVersion == release.version) || bundleVersion != release.version.text()) {
        return Error{"the update archive holds version \"" + bundleVersion + "\", not " +
                     release.version.text()};
    }
    const fs::path executable = bundle / "bin" / m_installation.executableName;
    if (!fs::is_regular_file(fs::symlink_status(executable, ec)) || access(executable.c_str(), X_OK) != 0) {
        return Error{"the update archive has no bin/" + m_installation.executableName};
    }
    timings.unpack = since(start);

    // 4. Swap: one atomic exchange puts the new bundle in place; the old one moves beside it.
    start = Clock::now();
    const fs::path previous = previousPath(m_installation.root);
    fs::remove_all(previous, ec);
    if (!exchange(bundle, m_installation.root)) {
        return Error{"cannot put the update in place: " + std::string(std::strerror(errno))};
    }
    if (std::rename(bundle.c_str(), previous.c_str()) != 0) {
        // Swap back: the old bundle returns to its place, the new one goes with the temporary folder.
        const std::string reason = std::strerror(errno);
        exchange(bundle, m_installation.root);
        return Error{"cannot keep the previous version: " + reason};
    }
    timings.swap = since(start);
    {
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
