/*
 * Parses version text by taking off the build part after the first '+', then the pre-release part
 * after the first '-' in what is left, and then requiring exactly three dot-separated numbers with
 * no leading zeros. The helpers check digit runs and identifier characters and split on a
 * separator. Ordering compares the three numbers, then ranks a version without pre-release above
 * one with it, then compares identifiers pair by pair; build metadata never takes part.
 */
#include "updater/SemVer.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

namespace kelvora::updater {
namespace {

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" is accepted and "01" refused. A value above the uint64 range makes from_chars report an
// error, so the number is refused rather than wrapped.
bool parseNumber(std::string_view s, std::uint64_t& out) {
    if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The callers' checks then refuse doubled, leading or trailing dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

}  // namespace

common::Result<SemVer> SemVer::parse(std::string_view text) {
    // Built once, so every failure below returns the same message.
    const common::Error invalid{"invalid semantic version \"" + std::string(text) + "\""};
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        // Build identifiers may start with zeros ("001" passes); only pre-release numbers are held
        // to the leading-zero rule.
        for (auto part : split(v.build, '.')) {
            if (!isIdentifier(part)) {
                return invalid;
            }
        }
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto part : split(core.substr(dash + 1), '.')) {
            // An all-digit identifier such as "01" is refused, but "0a" passes because it is not
            // all digits.
            if (!isIdentifier(part) || (isDigits(part) && part.size() > 1 && part[0] == '0')) {
                return invalid;
            }
            v.preRelease.emplace_back(part);
        }
        core = core.substr(0, dash);
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3 || !parseNumber(numbers[0], v.major) || !parseNumber(numbers[1], v.minor) ||
        !parseNumber(numbers[2], v.patch)) {
        return invalid;
    }
    return v;
}

std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < preRelease.size(); ++i) {
        out += (i == 0 ? "-" : ".") + preRelease[i];
    }
    if (!build.empty()) {
        out += "+" + build;
    }
    return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) {
        return c;
    }
    // A release outranks its pre-releases: 1.0.0-rc sorts before 1.0.0.
    if (a.preRelease.empty() || b.preRelease.empty()) {
        return b.preRelease.size() == 0 && a.preRelease.size() == 0 ? std::strong_ordering::equal
               : a.preRelease.empty()                               ? std::strong_ordering::greater
                                                                    : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(a.preRelease.size(), b.preRelease.size()); ++i) {
        const std::string& x = a.preRelease[i];
        const std::string& y = b.preRelease[i];
        const bool xn = isDigits(x);
        const bool yn = isDigits(y);
        if (xn && yn) {
            // Comparing length before text orders digit strings by value without converting them,
            // so no length can overflow: "9" against "10" has size 1 against 2 and is less.
            if (auto c = std::make_pair(x.size(), x) <=> std::make_pair(y.size(), y); c != 0) {
                return c;
            }
        } else if (xn != yn) {
            // A numeric identifier sorts before an alphanumeric one: 1.0.0-1 < 1.0.0-a.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list is greater: 1.0.0-a < 1.0.0-a.1.
    return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace kelvora::updater
