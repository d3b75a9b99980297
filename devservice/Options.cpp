/*
 * Turns the executable's argument list and a few environment variables into a ServiceConfig.
 * parseOptions first applies the environment values and the default database path. It then walks
 * the arguments in order, so later options overwrite earlier ones and the environment, and it
 * stops at the first error with a message that names the option. Numeric options go through
 * parseNumber, --cors-origin lists go through appendOrigins, and a final check pairs --cert with
 * --key. usageText only returns fixed text, and the defaults it lists are not read from
 * ServiceConfig.
 */
#include "devservice/Options.h"

#include <charconv>
#include <limits>
#include <sstream>

namespace kelvora::devservice {
namespace {

// Accepts the whole text only as a base-10 integer in [min, max]. std::from_chars takes no leading
// whitespace or '+', so " 80" and "+80" fail, and an unsigned T rejects "-1". Every failure gives
// the same message, for example "--port: expected a whole number from 0 to 65535, got \"80x\"".
template <typename T>
common::Result<T> parseNumber(const std::string& option, const std::string& text, T min, T max) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // ptr != end catches trailing characters, as in "80x", where parsing stops at 'x'. ec covers
    // empty text and values too large for T, so the range test only sees values that fit.
    if (ec != std::errc{} || ptr != end || value < min || value > max) {
        std::ostringstream message;
        message << option << ": expected a whole number from " << min << " to " << max << ", got \"" << text
                << "\"";
        return common::Error{message.str()};
    }
    return value;
}

// An empty variable counts as unset. XDG_DATA_HOME comes first, then HOME plus /.local/share, and
// with neither the file goes in the working directory. With only HOME=/home/u set, base becomes
// /home/u/.local/share and the fixed subfolder and file name are appended; no directory is created
// here.
std::string defaultDatabasePath(const EnvLookup& env) {
    std::string base;
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = *xdg;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        base = *home + "/.local/share";
    } else {
        return "devservice.db";
    }
    return base + "/kelvora-devservice/devservice.db";
}

// Splits on commas, trims spaces and tabs from each item, and drops items that are empty after
// trimming. For " a, ,b," it appends "a" and "b", and an empty list appends nothing. Because it
// appends rather than replaces, repeated --cors-origin options add up.
void appendOrigins(std::vector<std::string>& origins, const std::string& list) {
    std::string::size_type start = 0;
    // Using <= rather than < means a trailing comma leaves start equal to size. One more empty
    // item is then read and dropped before the break.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        std::string item = list.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) {
            origins.push_back(item.substr(first, last - first + 1));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

}  // namespace

// Environment values are applied before the loop so that any matching option overrides them. An
// empty variable is ignored and leaves the built-in default.
common::Result<ParsedOptions> parseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
    ParsedOptions parsed;
    ServiceConfig& config = parsed.config;
    config.dbPath = defaultDatabasePath(env);
    if (auto token = env("DEVSERVICE_ADMIN_TOKEN"); token && !token->empty()) {
        config.adminToken = *token;
    }
    if (auto password = env("DEVSERVICE_DEMO_PASSWORD"); password && !password->empty()) {
        config.demoPassword = *password;
        config.demoPasswordSource = "DEVSERVICE_DEMO_PASSWORD";
    }

    bool originsGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only arguments that start with "--" are split at the first '='. So "--port=0" gives the
        // name "--port" and the value "0", while "-h=x" stays whole and is reported as unknown.
        // With "--quiet=x" the name matches and the inline value is ignored.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Flags are checked before any value is taken. --help only sets showHelp and parsing
        // continues, so a later bad option still returns an error.
        if (name == "--help" || name == "-h") {
            parsed.showHelp = true;
            continue;
        }
        if (name == "--quiet") {
            config.logRequests = false;
            continue;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return common::Error{name + ": missing value (see --help)"};
        }

        if (name == "--bind") {
            config.bindHost = value;
        } else if (name == "--port") {
            auto port = parseNumber<int>(name, value, 0, 65535);
            if (!port) {
                return port.error();
            }
            config.port = *port;
        } else if (name == "--db") {
            config.dbPath = value;
        } else if (name == "--release-dir") {
            config.releaseDir = value;
        } else if (name == "--cert") {
            config.certFile = value;
        } else if (name == "--key") {
            config.keyFile = value;
        } else if (name == "--admin-token") {
            // An empty value clears the token, which disables the admin endpoints even when
            // DEVSERVICE_ADMIN_TOKEN had set one.
            config.adminToken = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else if (name == "--cors-origin") {
            // The first --cors-origin drops the built-in defaults and later ones add to the list.
            // So "--cors-origin a --cors-origin b" yields exactly a and b.
            if (!originsGiven) {
                config.corsOrigins.clear();
                originsGiven = true;
            }
            appendOrigins(config.corsOrigins, value);
        } else if (name == "--max-body") {
            // The upper bound 1 << 32 is 4294967296 bytes, and 0 is rejected.
            auto bytes = parseNumber<std::size_t>(name, value, 1, std::size_t{1} << 32);
            if (!bytes) {
                return bytes.error();
            }
            config.maxBodyBytes = *bytes;
        } else if (name == "--access-ttl" || name == "--refresh-ttl") {
            // The range is 1 to 315,360,000 seconds (10 × 365 days). Both TTL options share this
            // parsing and differ only in which field receives the value.
            auto seconds = parseNumber<std::int64_t>(name, value, 1, std::int64_t{10} * 365 * 24 * 3600);
            if (!seconds) {
                return seconds.error();
            }
            (name == "--access-ttl" ? config.accessTtlSeconds : config.refreshTtlSeconds) = *seconds;
        } else if (name == "--demo-password") {
            if (value.empty()) {
                return common::Error{"--demo-password: the password must not be empty"};
            }
            config.demoPassword = value;
            config.demoPasswordSource = "--demo-password";
        } else if (name == "--tz-offset") {
            // The bounds -1439 to 1439 keep the offset under one day in either direction; 120
            // means UTC+2.
            auto minutes = parseNumber<int>(name, value, -24 * 60 + 1, 24 * 60 - 1);
            if (!minutes) {
                return minutes.error();
            }
            config.tzOffsetMinutes = *minutes;
        } else if (name == "--request-log-size") {
            // Unlike --max-body, 0 is accepted here.
            auto size = parseNumber<std::size_t>(name, value, 0, 1'000'000);
            if (!size) {
                return size.error();
            }
            config.requestLogCapacity = *size;
        } else {
            return common::Error{"unknown option " + name + " (see --help)"};
        }
    }
    // Comparing the two empty() results catches the case where exactly one of the pair is given.
    // An empty string counts as not given, so "--cert x --key ''" fails too.
    if (config.certFile.empty() != config.keyFile.empty()) {
        return common::Error{"--cert and --key must be given together"};
    }
    return parsed;
}

// The defaults and ranges in this text are written out by hand, so a changed ServiceConfig default
// or option range needs a matching edit here.
std::string usageText() {
    return R"(Usage: devservice [options]

A local implementation of the Kelvora service's REST API for development and tests.

Options:
  --bind HOST             address to listen on (default 127.0.0.1)
  --port N                port (default 8787; 0 picks a free port, printed at start)
  --db PATH               SQLite file (default $XDG_DATA_HOME/kelvora-devservice/devservice.db;
                          ":memory:" keeps everything in memory)
  --cert FILE --key FILE  serve HTTPS with this PEM certificate and private key
  --release-dir DIR       serve a release folder (scripts/release.sh --out) read-only under /releases/
  --admin-token TOKEN     enable the /admin endpoints, guarded by this token
                          (env DEVSERVICE_ADMIN_TOKEN; without one they are disabled)
  --cors-origin LIST      allowed browser origins, comma-separated or repeated; "*" allows any
                          (default app://localhost,http://localhost:1420)
  --max-body BYTES        largest accepted request body (default 16777216)
  --access-ttl SECONDS    access token lifetime (default 900)
  --refresh-ttl SECONDS   refresh token lifetime (default 2592000)
  --demo-password PW      password of the demo account (env DEVSERVICE_DEMO_PASSWORD;
                          default "kelvora-demo")
  --tz-offset MINUTES     local time as a fixed offset from UTC for "today" and "this week"
                          (default: the process time zone)
  --request-log-size N    requests kept for GET /admin/requests (default 1000)
  --quiet                 no per-request log lines
  --help                  this text
)";
}

}  // namespace kelvora::devservice
