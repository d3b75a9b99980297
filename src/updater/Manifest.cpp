/*
 * Turns the update endpoint's answer into an update decision. expandEndpoint fills the
 * placeholders of the endpoint address. evaluateResponse judges the HTTP status, hands a
 * successful body to parseManifest, and keeps the release only when its version is greater than
 * the running one. parseManifest reads the JSON fields with optionalString and checks pub_date
 * with isRfc3339. It takes the archive URL and signature from the first matching platforms entry,
 * in Target::keys order, or from the top level when no platforms are given.
 */
#include "updater/Manifest.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

namespace kelvora::updater {
namespace {

using Json = nlohmann::json;

// Searching resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again. Example: replacing "{{arch}}" in "/{{arch}}/{{arch}}" with "x86_64" gives
// "/x86_64/x86_64".
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

/// The optional string at `key`; an error when present with another type.
Result<std::optional<std::string>> optionalString(const Json& object, const char* key) {
    // A JSON null is treated the same as a missing key.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return Error{std::string("invalid type for `") + key + "`: expected a string"};
    }
    return std::optional<std::string>(it->get<std::string>());
}

// Returns -1 when the range runs past the end or holds a non-digit; every valid value is at least
// 0, so callers test for a negative. Example: digits("2026-03", 0, 4) is 2026 and
// digits("2026-03", 5, 4) is -1.
int digits(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) {
            return -1;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

// Example: arch "aarch64" with bundle type "deb" gives {"linux-aarch64-deb", "linux-aarch64"}, the
// specific key first.
std::vector<std::string> Target::keys() const {
    return {os + "-" + arch + "-" + bundleType, os + "-" + arch};
}

// Chosen from the compiler's predefined macros at build time, not detected at run time.
std::string buildArch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "armv7";
#elif defined(__i386__)
    return "i686";
#else
    return "unknown";
#endif
}

// Each placeholder is replaced in three spellings: plain braces, upper-case %7B%7D and lower-case
// %7b%7d; "{{target}}" takes the operating system name.
std::string expandEndpoint(std::string endpoint, std::string_view currentVersion, const Target& target) {
    const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
        {"current_version", currentVersion},
        {"target", target.os},
        {"arch", target.arch},
        {"bundle_type", target.bundleType},
    }};
    for (const auto& [name, value] : values) {
        const std::string plain = "{{" + std::string(name) + "}}";
        replaceAll(endpoint, plain, value);
        replaceAll(endpoint, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replaceAll(endpoint, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return endpoint;
}

bool isRfc3339(std::string_view s) {
    // The fields sit at fixed offsets of "YYYY-MM-DDTHH:MM:SS". digits guards its own bounds, so
    // these reads come safely before the length test, and that test precedes the separator reads
    // in the condition below.
    const int year = digits(s, 0, 4);
    const int month = digits(s, 5, 2);
    const int day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2);
    const int minute = digits(s, 14, 2);
    const int second = digits(s, 17, 2);
    // Seconds may be 60 for a leap second, and the separator may be "T" or "t".
    if (s.size() < 20 || year < 0 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':' || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60) {
        return false;
    }
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Example: "2024-02-29" passes because February gets 29 days in a leap year, while
    // "2023-02-29" fails.
    const int monthDays = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leapYear(year) ? 1 : 0);
    if (day > monthDays) {
        return false;
    }
    // Position 19 follows the seconds and exists by the size check; an optional fraction needs at
    // least one digit, with no limit on how many.
    std::size_t at = 19;
    if (s[at] == '.') {
        const std::size_t start = ++at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) != 0) {
            ++at;
        }
        if (at == start) {
            return false;
        }
    }
    std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") {
        return true;
    }
    // Otherwise the zone must be exactly "+HH:MM" or "-HH:MM": "+02:00" passes, "+0200" and
    // "+24:00" fail.
    const int zh = digits(zone, 1, 2);
    const int zm = digits(zone, 4, 2);
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && zh >= 0 && zh <= 23 &&
           zm >= 0 && zm <= 59;
}

Result<Release> parseManifest(std::string_view body, const Target& target) {
    // With exceptions disabled, malformed JSON yields a discarded value instead of throwing.
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Error{"the updater response is not a JSON object"};
    }
    Release release;

    auto version = optionalString(doc, "version");
    if (!version) {
        return version.error();
    }
    // When "version" is absent or null, "name" is used instead.
    if (!*version) {
        version = optionalString(doc, "name");
        if (!version) {
            return version.error();
        }
    }
    if (!*version) {
        return Error{"the `version` field was not set on the updater response"};
    }
    auto parsed = SemVer::parse(**version);
    if (!parsed) {
        return Error{"invalid value for `version`: " + parsed.message()};
    }
    release.version = *parsed;

    auto notes = optionalString(doc, "notes");
    if (!notes) {
        return notes.error();
    }
    release.notes = notes->value_or("");

    auto pubDate = optionalString(doc, "pub_date");
    if (!pubDate) {
        // A pub_date of the wrong type is reported with its type message inside this prefix.
        return Error{"invalid value for `pub_date`: " + pubDate.message()};
    }
    if (*pubDate && !isRfc3339(**pubDate)) {
        return Error{"invalid value for `pub_date`: \"" + **pubDate + "\" is not an RFC 3339 date-time"};
    }
    release.pubDate = *pubDate;

    // This installation's archive: the first target key found in "platforms"; the top-level pair only
    // when the release names no platforms at all.
    const Json* source = &doc;
    // Present platforms replace the top-level pair entirely: if no key matches, or the matching
    // entries are not objects, the check fails even when a top-level url exists.
    if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return Error{"invalid type for `platforms`: expected an object"};
        }
        source = nullptr;
        for (const std::string& key : target.keys()) {
            if (auto entry = platforms->find(key); entry != platforms->end() && entry->is_object()) {
                source = &*entry;
                break;
            }
        }
    }
    if (source == nullptr) {
        return Error{"the `url` field was not set on the updater response"};
    }
    auto url = optionalString(*source, "url");
    if (!url) {
        return url.error();
    }
    // An empty string counts as not set, for url and signature alike.
    if (!*url || (*url)->empty()) {
        return Error{"the `url` field was not set on the updater response"};
    }
    auto signature = optionalString(*source, "signature");
    if (!signature) {
        return signature.error();
    }
    if (!*signature || (*signature)->empty()) {
        return Error{"the `signature` field was not set on the updater response"};
    }
    release.url = **url;
    release.signature = **signature;
    return release;
}

Result<std::optional<Release>> evaluateResponse(long status, std::string_view body, const SemVer& current,
                                                const Target& target) {
    // 204 means no update whatever the body holds, and is tested before the 2xx range.
    if (status == 204) {
        return std::optional<Release>();
    }
    if (status < 200 || status > 299) {
        return Error{"update endpoint did not respond with a successful status code"};
    }
    auto release = parseManifest(body, target);
    if (!release) {
        return release.error();
    }
    // Only a strictly greater version is an update; an equal or older one yields no release.
    if (release->version > current) {
        return std::optional<Release>(std::move(release).value());
    }
    return std::optional<Release>();
}

}  // namespace kelvora::updater
