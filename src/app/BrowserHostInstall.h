#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

/// Registration of the native-messaging host with the user's browsers: one small manifest per browser
/// in the folder where that browser looks for user-level hosts. Nothing outside the user's home (or
/// the folders given) is touched.
namespace kelvora::app {

/// The host's registered name, as the extension asks for it.
inline constexpr const char* kBrowserHostName = "ai.brantel.kelvora.browser";
/// The extension's id in Chromium-family browsers (fixed by the public key in its manifest).
inline constexpr const char* kChromiumExtensionId = "gfeomeclnaffpnmapademajblpdejdgg";
/// The extension's id in Firefox (browser_specific_settings.gecko.id in its manifest).
inline constexpr const char* kFirefoxExtensionId = "kelvora-browser@brantel.ai";

struct ManifestFolder {
    std::string browser;  ///< for messages: "Chromium", "Google Chrome", "Firefox", ...
    std::filesystem::path folder;
    bool firefox = false;  ///< Firefox's manifest form (allowed_extensions) instead of Chromium's
};

/// Where the known browsers look for user-level hosts. `configHome` is $XDG_CONFIG_HOME (default
/// ~/.config). With `all` false, only browsers whose own folder already exists are listed.
std::vector<ManifestFolder> browserManifestFolders(const std::filesystem::path& home,
                                                   const std::filesystem::path& configHome, bool all);

/// The folder a browser profile `dir` takes host manifests from: for a Chromium-family browser the
/// folder given to --user-data-dir, whose "NativeMessagingHosts" it reads; for Firefox the
/// ".mozilla"-type folder, whose "native-messaging-hosts" it reads. `dir` that already names that
/// folder is taken as it is.
std::filesystem::path profileManifestFolder(const std::filesystem::path& dir, bool firefox);

/// The manifest text for a host executable at `hostPath` (absolute).
std::string hostManifest(const std::filesystem::path& hostPath, bool firefox);

/// Writes the manifest into each folder (created when missing), replacing an older one.
/// An Error names the first folder that failed; the folders before it are written.
common::Result<void> installHostManifests(const std::vector<ManifestFolder>& folders,
                                          const std::filesystem::path& hostPath);

/// Removes our manifest from each folder where it exists.
void uninstallHostManifests(const std::vector<ManifestFolder>& folders);

/// The "--install" / "--uninstall" command: `args` are the command's words ("--install", "--all",
/// "--chromium-dir DIR", "--firefox-dir DIR", "--uninstall"), `hostPath` the absolute path of the
/// kelvora-browser-host executable to register. Reads HOME and XDG_CONFIG_HOME; reports on standard
/// output and standard error. Returns the process exit status (0 done, 1 failed, 2 usage).
int runInstallCommand(const std::vector<std::string_view>& args, const std::filesystem::path& hostPath);

/// Whether a program's command line (argv[1] onwards) asks for --install-browser-extension or
/// --uninstall-browser-extension.
bool isExtensionCommand(int argc, char** argv);

/// That command for a program installed beside kelvora-browser-host (kelvora, kelvora-headless):
/// registers the host found in this program's own folder. Returns the process exit status.
int runExtensionCommand(int argc, char** argv);

}  // namespace kelvora::app
