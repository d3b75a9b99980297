#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "updater/SemVer.h"

/// The release manifest the update endpoint serves, and the rules that turn an answer into "update"
/// or "no update".
namespace kelvora::updater {

using common::Error;
using common::Result;

/// What this installation is, as the endpoint's placeholders and the manifest's target keys name it.
struct Target {
    std::string os = "linux";
    /// The processor architecture as the release names it ("x86_64", "aarch64").
    std::string arch;
    /// "bundle" for the per-user bundle, "deb" for the Debian package.
    std::string bundleType = "bundle";

    /// The manifest keys looked up, in order: "linux-<arch>-<type>", then "linux-<arch>".
    std::vector<std::string> keys() const;
};

/// The processor architecture this program was built for, in the release's naming.
std::string buildArch();

/// One published release, reduced to what this installation needs.
struct Release {
    SemVer version;
    std::string notes;
    /// As published (RFC 3339), when given.
    std::optional<std::string> pubDate;
    std::string url;
    /// Base64 text of the minisign signature file of the archive at `url`.
    std::string signature;
};

/// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}", also in their
/// percent-encoded forms, in an endpoint address.
std::string expandEndpoint(std::string endpoint, std::string_view currentVersion, const Target& target);

/// True for a date-time in RFC 3339 form ("2026-03-01T12:00:00Z", "...+02:00", fractions allowed).
bool isRfc3339(std::string_view text);

/// Reads a manifest body and picks this target's archive. Errors are the texts the check fails with.
Result<Release> parseManifest(std::string_view body, const Target& target);

/// The check's verdict on one answer of the endpoint: no update (204, or a version not greater than
/// `current`), the release, or the error the check fails with.
Result<std::optional<Release>> evaluateResponse(long status, std::string_view body, const SemVer& current,
                                                const Target& target);

}  // namespace kelvora::updater
