#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Result.h"
#include "updater/Archive.h"
#include "updater/Manifest.h"
#include "updater/Minisign.h"
#include "updater/SemVer.h"

namespace kelvora::service {
class HttpClient;
}

namespace kelvora::updater {

/// How this copy of the program was installed, which decides what an update may do.
enum class InstallKind {
    /// The per-user bundle (a folder with VERSION, install.sh and bin/): updated in place.
    Bundle,
    /// Installed by the package manager (under /usr): updates are reported, never installed here.
    Package,
    /// Anything else (a build tree): updates are reported only.
    Unmanaged,
};

struct Installation {
    InstallKind kind = InstallKind::Unmanaged;
    /// The bundle folder (for a bundle), else the executable's folder.
    std::filesystem::path root;
    /// The running executable's file name ("kelvora", "kelvora-headless").
    std::string executableName;
};

/// Looks at the running executable (/proc/self/exe) to tell the three kinds apart.
Installation detectInstallation();
/// The same for an executable path (tests).
Installation classifyExecutable(const std::filesystem::path& executable);

/// The file at the top of a bundle that names its version.
inline constexpr const char* kBundleVersionFile = "VERSION";
/// Beside the bundle folder: the previous version after an update, removed once the new one runs.
inline constexpr const char* kPreviousSuffix = ".previous";

/// Swaps the previous bundle kept beside `installation` back in place (after the new version failed
/// to start). False when there is none.
bool rollBackInstall(const Installation& installation);

/// Beside the bundle folder: the versions that could not run here, one a line. A listed version is
/// never downloaded again; a newer release is.
inline constexpr const char* kFailedSuffix = ".failed-versions";
/// Adds `version` to the list of versions that could not run beside `installation`.
void recordFailedVersion(const Installation& installation, std::string_view version);
/// Whether `version` is on that list.
bool versionFailed(const Installation& installation, std::string_view version);

/// Runs `executable --version` with no input and checks that it ends with status 0 within `limit`
/// and names `version`: a program that cannot run here (a missing library, another processor
/// architecture) fails this before it is put in place. The reason on failure.
common::Result<void> probeVersion(const std::filesystem::path& executable, std::string_view version,
                                  std::chrono::milliseconds limit);

/// "https://..." for any host, "http://" only for loopback hosts; the URL itself, or the reason.
common::Result<std::string> validateUpdateUrl(std::string_view url);

struct UpdaterSettings {
    /// The manifest address, placeholders allowed; empty turns the updater off.
    std::string endpoint;
    /// The release-signing public key (see minisign::parsePublicKey); empty turns the updater off.
    std::string publicKey;
    /// Larger archives fail the download.
    std::uintmax_t maxDownloadBytes = 512u * 1024u * 1024u;
    UnpackLimits unpack = {};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    /// Longest time of one manifest request; a download may take `downloadTimeout`.
    std::chrono::milliseconds checkTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds downloadTimeout{std::chrono::minutes(15)};
    /// A download that moves nothing for this long fails, long before `downloadTimeout`.
    std::chrono::seconds downloadStallTimeout{60};
    /// Longest time the unpacked program may take to answer `--version` before it is swapped in.
    std::chrono::milliseconds probeTimeout{std::chrono::seconds(10)};
    std::string caFile = {};
};

/// How long each step of the last install took.
struct InstallTimings {
    std::chrono::milliseconds download{0};
    std::chrono::milliseconds verify{0};
    std::chrono::milliseconds unpack{0};
    std::chrono::milliseconds swap{0};
};

/// The update check and the download-and-install of the per-user bundle. Thread-safe: checks may run
/// concurrently; installs are serialised.
class Updater {
public:
    /// Validates the settings (endpoint scheme, key): an error makes the updater unusable, and
    /// registering it fails.
    static common::Result<std::unique_ptr<Updater>> create(UpdaterSettings settings, SemVer current,
                                                           Installation installation);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Asks the endpoint whether a newer release is published. No update is an empty optional; so is
    /// a release whose version could not run here before (see recordFailedVersion).
    common::Result<std::optional<Release>> check() const;

    /// Downloads `release`, verifies its signature, unpacks it beside the bundle, checks its version
    /// (the VERSION file, and the program's own `--version`: a version whose program cannot run here
    /// is recorded as failed and refused) and swaps it in place of the running bundle, keeping the old one
    /// beside it until the new one has started. Nothing is changed when any step fails. Refused for a
    /// package-manager install and an unmanaged copy.
    common::Result<void> install(const Release& release);

    /// The executable to start after an install (the same name inside the bundle folder).
    std::filesystem::path restartExecutable() const;

    /// Removes a previous bundle left beside this one by an update; called once this version runs.
    void removePrevious() const;
    /// Removes the unpacking folders ("." + bundle name + ".update-XXXXXX") an interrupted update left
    /// beside the bundle; called at start. Returns how many were removed.
    int removeLeftovers() const;

    const Installation& installation() const { return m_installation; }
    const SemVer& current() const { return m_current; }
    const Target& target() const { return m_target; }
    bool enabled() const { return m_enabled; }
    /// The timings of the last successful install.
    InstallTimings lastTimings() const;

    /// Cancels a check or download in progress (shutdown). Irreversible.
    void cancel();

private:
    Updater(UpdaterSettings settings, SemVer current, Installation installation);

    UpdaterSettings m_settings;
    SemVer m_current;
    Installation m_installation;
    Target m_target;
    bool m_enabled = false;
    minisign::PublicKey m_key;
    std::unique_ptr<service::HttpClient> m_http;
    std::mutex m_installMutex;
    mutable std::mutex m_timingsMutex;
    InstallTimings m_timings;
};

}  // namespace kelvora::updater
