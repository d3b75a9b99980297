#include "core/AppConfig.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "common/Address.h"
#include "common/Log.h"

#ifndef KELVORA_DEFAULT_ORIGIN
#define KELVORA_DEFAULT_ORIGIN "http://127.0.0.1:8787"
#endif
#ifndef KELVORA_UPDATE_ENDPOINT
// The release host is chosen at deployment; this placeholder host never resolves.
#define KELVORA_UPDATE_ENDPOINT \
    "https://releases.invalid/storage/v1/object/public/app-releases/latest/latest.json?v=test1"
#endif
#ifndef KELVORA_UPDATE_PUBKEY
#define KELVORA_UPDATE_PUBKEY ""
#endif

namespace kelvora::core::config {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

/// Reads the service link's variables; a value that does not parse is reported and ignored.
void applyLinkEnvironment(LinkSettings& link) {
    const std::pair<const char*, std::chrono::milliseconds*> durations[] = {
        {"KELVORA_UPLOAD_INTERVAL", &link.uploadInterval},
        {"KELVORA_CONNECT_TIMEOUT", &link.connectTimeout},
        {"KELVORA_REQUEST_TIMEOUT", &link.requestTimeout},
        {"KELVORA_QUIT_TIMEOUT", &link.quitTimeout},
        {"KELVORA_PAGE_REQUEST_TIMEOUT", &link.pageRequestTimeout},
    };
    for (const auto& [name, target] : durations) {
        if (auto text = env(name)) {
            if (auto value = parseSeconds(*text)) {
                *target = *value;
            } else {
                log::consoleError(std::string("Ignoring ") + name + ": " + value.message());
            }
        }
    }
    if (auto file = env("KELVORA_CA_FILE")) {
        link.caFile = *file;
    }
}

}  // namespace

const WindowConfig* findWindow(std::string_view label) {
    for (const auto& w : kWindows) {
        if (w.label == label) {
            return &w;
        }
    }
    return nullptr;
}

Settings defaultSettings() {
    Settings s{KELVORA_DEFAULT_ORIGIN, KELVORA_UPDATE_ENDPOINT, KELVORA_UPDATE_PUBKEY, {}};
    if (auto o = env("KELVORA_ORIGIN")) {
        s.origin = *o;
    }
    if (auto e = env("KELVORA_UPDATE_ENDPOINT")) {
        s.updateEndpoint = *e;
    }
    if (auto k = env("KELVORA_UPDATE_PUBKEY")) {
        s.updatePublicKey = *k;
    }
    applyLinkEnvironment(s.link);
    if (auto settle = env("KELVORA_UPDATE_SETTLE")) {
        if (auto value = parseSeconds(*settle)) {
            s.updateSettleTime = *value;
        } else {
            log::consoleError("Ignoring KELVORA_UPDATE_SETTLE: " + value.message());
        }
    }
    return s;
}

Result<TrayStyle> parseTrayStyle(std::string_view text) {
    if (text == "compact") {
        return TrayStyle::Compact;
    }
    if (text == "picture") {
        return TrayStyle::Picture;
    }
    return Error{"expected \"picture\" or \"compact\", not \"" + std::string(text) + "\""};
}

Result<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const std::string value(text);
    std::size_t used = 0;
    double seconds = 0;
    const bool numeric =
        !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) != 0 || value[0] == '.');
    try {
        seconds = numeric ? std::stod(value, &used) : 0;
    } catch (const std::exception&) {
        used = 0;
    }
    // At most a day: larger values are typing errors, and they would overflow the clock types.
    if (used == 0 || used != value.size() || !(seconds > 0) || seconds > 86400) {
        return Error{"expected a number of seconds between 0 and 86400, got \"" + value + "\""};
    }
    return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

Result<std::string> validateOrigin(std::string_view origin) {
    std::string o(origin);
    while (!o.empty() && o.back() == '/') {
        o.pop_back();
    }
    std::string l = common::asciiLower(o);
    bool https = l.rfind("https://", 0) == 0;
    bool http = l.rfind("http://", 0) == 0;
    if (!https && !http) {
        return Error{"invalid service origin \"" + o + "\": it must start with https://"};
    }
    std::string_view rest = std::string_view(l).substr(https ? 8 : 7);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        return Error{"invalid service origin \"" + o + "\": expected scheme and host only"};
    }
    std::string_view host = rest;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return Error{"invalid service origin \"" + o + "\""};
        }
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return Error{"invalid service origin \"" + o + "\""};
        }
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        return Error{"invalid service origin \"" + o + "\": no host"};
    }
    if (http && !common::isLoopbackHost(host)) {
        return Error{"invalid service origin \"" + o + "\": plain http is only allowed for loopback hosts"};
    }
    return o;
}

Result<std::filesystem::path> resolveDataDir(const std::optional<std::filesystem::path>& override) {
    if (override && !override->empty()) {
        return *override;
    }
    if (auto d = env("KELVORA_DATA_DIR")) {
        return std::filesystem::path(*d);
    }
    auto d = defaultDataDir();
    if (d.empty()) {
        return Error{"failed to get app data dir"};
    }
    return d;
}

std::filesystem::path defaultDataDir() {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg) / kBundleIdentifier;
    }
    if (auto home = env("HOME")) {
        return std::filesystem::path(*home) / ".local" / "share" / kBundleIdentifier;
    }
    return {};
}

std::string applicationIdFor(const std::filesystem::path& dataDir) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(dataDir, ec);
    const std::filesystem::path defaultDir = defaultDataDir();
    std::string id(kBundleIdentifier);
    if (!defaultDir.empty() && canonical == std::filesystem::weakly_canonical(defaultDir, ec)) {
        return id;
    }
    // 64-bit FNV-1a: stable across builds and machines, which std::hash is not.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char ch : canonical.native()) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ULL;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    id += ".p";
    for (int shift = 60; shift >= 0; shift -= 4) {
        id += kHex[(hash >> shift) & 0xF];
    }
    return id;
}

}  // namespace kelvora::core::config
