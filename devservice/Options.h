#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"

namespace kelvora::devservice {

inline constexpr const char* kDemoEmail = "demo@kelvora.test";
inline constexpr const char* kDefaultDemoPassword = "kelvora-demo";

/// Everything a service instance is configured with. Defaults are those of the executable.
struct ServiceConfig {
    std::string bindHost = "127.0.0.1";
    int port = 8787;                  ///< 0: any free port (see DevService::port)
    std::string dbPath = ":memory:";  ///< SQLite file; ":memory:" keeps everything in memory
    std::string certFile;             ///< TLS is on when both certificate and key are given (PEM files)
    std::string keyFile;
    std::optional<std::string> adminToken;  ///< no token: the /admin endpoints are disabled
    std::vector<std::string> corsOrigins{"app://localhost", "http://localhost:1420"};
    std::size_t maxBodyBytes = 16u * 1024u * 1024u;
    std::int64_t accessTtlSeconds = 900;
    std::int64_t refreshTtlSeconds = 30 * 24 * 3600;
    std::string demoPassword = kDefaultDemoPassword;
    std::string demoPasswordSource = "built-in default";  ///< where demoPassword came from (for the banner)
    std::optional<int> tzOffsetMinutes;  ///< local time = UTC + offset; empty: the process time zone
    std::size_t requestLogCapacity = 1000;
    bool logRequests = true;  ///< one stdout line per request
    /// A release folder (scripts/release.sh --out) served read-only under /releases/; empty: none.
    std::string releaseDir;
    /// Source of "now" in epoch ms; empty means the system clock. Tests pin or move it.
    std::function<std::int64_t()> clock;
};

/// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ParsedOptions {
    ServiceConfig config;
    bool showHelp = false;
};

/// Parses the executable's arguments (without the program name). Environment variables
/// DEVSERVICE_ADMIN_TOKEN and DEVSERVICE_DEMO_PASSWORD are read through `env`; options win
/// over them. The default database path is $XDG_DATA_HOME/kelvora-devservice/devservice.db
/// (XDG_DATA_HOME defaulting to $HOME/.local/share), else ./devservice.db.
common::Result<ParsedOptions> parseOptions(const std::vector<std::string>& args, const EnvLookup& env);

/// The --help text.
std::string usageText();

}  // namespace kelvora::devservice
