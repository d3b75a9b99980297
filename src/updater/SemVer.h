#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace kelvora::updater {

/// A semantic version (MAJOR.MINOR.PATCH, optional pre-release and build parts), ordered by the
/// semantic-versioning rules: build metadata does not take part, a pre-release sorts before its
/// release, pre-release identifiers compare numerically or by text.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> preRelease;
    std::string build;

    static common::Result<SemVer> parse(std::string_view text);
    std::string text() const;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace kelvora::updater
