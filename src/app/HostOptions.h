#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/DesktopMonitoring.h"
#include "common/Result.h"
#include "core/AppConfig.h"

namespace kelvora::app {

/// The command-line options both hosts (kelvora and kelvora-headless) take, each over its environment
/// variable: the data folder, the service origin and link, the update endpoint and key, monitoring.
struct HostOptions {
    std::optional<std::filesystem::path> dataDir;
    std::optional<std::string> origin;
    std::optional<std::string> updateEndpoint;
    std::optional<std::string> updatePublicKey;
    /// --tray-style, over KELVORA_TRAY_STYLE.
    std::optional<std::string> trayStyle;
    /// Service link options (--upload-interval ...) with their values, applied over the environment.
    std::vector<std::pair<std::string, std::string>> link;
    /// Monitoring options (--no-monitoring, --capture-interval ...), applied over the environment.
    std::vector<std::pair<std::string, std::string>> monitoring;

    /// Takes argv[i] when it is one of these options, with its value (i then points at the value).
    /// False when argv[i] is none of them; an Error names an option whose value is missing.
    common::Result<bool> take(int argc, char** argv, int& i);

    /// A host's own option: `arg`, with `value()` taking the word after it (a missing one ends the
    /// process). False when `arg` is not one of the host's options.
    using OwnOption = std::function<bool(const std::string& arg, const std::function<std::string()>& value)>;
    /// Reads a host's whole command line: these options, the host's own ones through `own`, and
    /// --version and --help (which print and end the process). An unknown option or a missing value
    /// prints `printUsage` to standard error and ends the process with status 1.
    void parse(int argc, char** argv, const OwnOption& own, void (*printUsage)(std::FILE*));

    /// The compiled-in settings, the environment and these options, checked: the first invalid
    /// value's text.
    common::Result<core::config::Settings> settings() const;
    /// The data folder these options and the environment choose.
    common::Result<std::filesystem::path> resolveDataDir() const;
    /// How the desktop is monitored.
    common::Result<MonitoringOptions> resolveMonitoring() const;

    /// The lines of a usage text that describe these options.
    static const char* usage();
};

/// Reports `message` on standard error and ends the host at once with status 1.
[[noreturn]] void exitWithError(const std::string& message);

}  // namespace kelvora::app
