#include "app/BrowserHostInstall.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace kelvora::app {

namespace fs = std::filesystem;

std::vector<ManifestFolder> browserManifestFolders(const fs::path& home, const fs::path& configHome,
                                                   bool all) {
    struct Known {
        const char* browser;
        fs::path profile;  ///< the browser's own folder
        bool firefox;
    };
    const Known known[] = {
        {"Chromium", configHome / "chromium", false},
        {"Google Chrome", configHome / "google-chrome", false},
        {"Google Chrome Beta", configHome / "google-chrome-beta", false},
        {"Google Chrome Dev", configHome / "google-chrome-unstable", false},
        {"Brave", configHome / "BraveSoftware" / "Brave-Browser", false},
        {"Microsoft Edge", configHome / "microsoft-edge", false},
        {"Vivaldi", configHome / "vivaldi", false},
        {"Firefox", home / ".mozilla", true},
    };
    std::vector<ManifestFolder> folders;
    std::error_code error;
    for (const auto& browser : known) {
        if (all || fs::is_directory(browser.profile, error)) {
            const fs::path folder =
                browser.profile / (browser.firefox ? "native-messaging-hosts" : "NativeMessagingHosts");
            folders.push_back({browser.browser, folder, browser.firefox});
        }
    }
    return folders;
}

fs::path profileManifestFolder(const fs::path& dir, bool firefox) {
    const char* own = firefox ? "native-messaging-hosts" : "NativeMessagingHosts";
    // Given the manifest folder itself (as earlier versions asked for), it is used as it is.
    return dir.filename() == own ? dir : dir / own;
}

std::string hostManifest(const fs::path& hostPath, bool firefox) {
    nlohmann::ordered_json manifest = {
        {"name", kBrowserHostName},
        {"description", "Kelvora: tells the time tracker the address of the focused browser tab"},
        {"path", hostPath.string()},
        {"type", "stdio"},
    };
    if (firefox) {
        manifest["allowed_extensions"] = {kFirefoxExtensionId};
    } else {
        manifest["allowed_origins"] = {std::string("chrome-extension://") + kChromiumExtensionId + "/"};
    }
    return manifest.dump(2) + "\n";
}

common::Result<void> installHostManifests(const std::vector<ManifestFolder>& folders,
                                          const fs::path& hostPath) {
    if (!hostPath.is_absolute()) {
        return common::Error{"the host's path must be absolute: " + hostPath.string()};
    }
    for (const auto& target : folders) {
        std::error_code error;
        fs::create_directories(target.folder, error);
        const fs::path file = target.folder / (std::string(kBrowserHostName) + ".json");
        const fs::path partial = target.folder / (std::string(kBrowserHostName) + ".json.partial");
        {
            std::ofstream out(partial, std::ios::trunc);
            out << hostManifest(hostPath, target.firefox);
            if (!out.flush()) {
                return common::Error{"cannot write " + partial.string()};
            }
        }
        fs::rename(partial, file, error);
        if (error) {
            fs::remove(partial, error);
            return common::Error{"cannot write " + file.string()};
        }
    }
    return common::success();
}

void uninstallHostManifests(const std::vector<ManifestFolder>& folders) {
    for (const auto& target : folders) {
        std::error_code error;
        fs::remove(target.folder / (std::string(kBrowserHostName) + ".json"), error);
    }
}

namespace {

fs::path homeFolder() {
    const char* value = std::getenv("HOME");
    return value != nullptr && value[0] == '/' ? fs::path(value) : fs::path();
}

fs::path configHome() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    return value != nullptr && value[0] == '/' ? fs::path(value) : homeFolder() / ".config";
}

/// The extension's folder: installed beside the program's share folder, else in the source tree.
fs::path extensionFolder(const fs::path& hostPath) {
    const fs::path installed =
        hostPath.parent_path().parent_path() / "share" / "kelvora" / "browser-extension";
    std::error_code error;
    return fs::is_directory(installed, error) ? installed : fs::path(KELVORA_EXTENSION_SOURCE_DIR);
}

}  // namespace

int runInstallCommand(const std::vector<std::string_view>& args, const fs::path& hostPath) {
    bool all = false;
    bool remove = false;
    std::vector<ManifestFolder> extra;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--install" || args[i] == "--install-browser-extension") {
        } else if (args[i] == "--uninstall" || args[i] == "--uninstall-browser-extension") {
            remove = true;
        } else if (args[i] == "--all") {
            all = true;
        } else if ((args[i] == "--chromium-dir" || args[i] == "--firefox-dir") && i + 1 < args.size()) {
            const bool firefox = args[i] == "--firefox-dir";
            extra.push_back({std::string(args[i + 1]),
                             profileManifestFolder(fs::absolute(args[i + 1]), firefox), firefox});
            ++i;
        } else {
            std::fprintf(stderr, "kelvora: unknown install option %.*s\n", static_cast<int>(args[i].size()),
                         args[i].data());
            return 2;
        }
    }
    if (homeFolder().empty()) {
        std::fputs("kelvora: HOME is not set\n", stderr);
        return 1;
    }
    auto folders = browserManifestFolders(homeFolder(), configHome(), all);
    folders.insert(folders.end(), extra.begin(), extra.end());
    if (remove) {
        uninstallHostManifests(folders);
        std::puts("Removed the browser host registration.");
        return 0;
    }
    if (folders.empty()) {
        std::puts("No supported browser found (Chromium, Chrome, Brave, Edge, Vivaldi, Firefox); use --all.");
        return 0;
    }
    std::error_code error;
    if (!fs::is_regular_file(hostPath, error)) {
        std::fprintf(stderr, "kelvora: the browser host is missing: %s\n", hostPath.c_str());
        return 1;
    }
    if (auto written = installHostManifests(folders, hostPath); !written) {
        std::fprintf(stderr, "kelvora: %s\n", written.message().c_str());
        return 1;
    }
    for (const auto& folder : folders) {
        std::printf("Registered with %s (%s)\n", folder.browser.c_str(), folder.folder.c_str());
    }
    std::printf(
        "Now add the Kelvora extension to your browser: it is in\n  %s\n"
        "Chromium-family browsers: open the extensions page, switch on developer mode, \"Load unpacked\".\n"
        "Firefox: no signed package exists yet; see docs/browser-extension.md (\"Firefox\").\n",
        extensionFolder(hostPath).c_str());
    return 0;
}

bool isExtensionCommand(int argc, char** argv) {
    return argc >= 2 && (std::string_view(argv[1]) == "--install-browser-extension" ||
                         std::string_view(argv[1]) == "--uninstall-browser-extension");
}

int runExtensionCommand(int argc, char** argv) {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fputs("kelvora: cannot find this program's own path\n", stderr);
        return 1;
    }
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return runInstallCommand(args, self.parent_path() / "kelvora-browser-host");
}

}  // namespace kelvora::app
