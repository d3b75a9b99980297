// The release manifest on any bytes: read for each kind of installation, the archive picked by the
// target rules, and the check's verdict against a current version; the endpoint's placeholders, the
// date check and the version rules on the same text.
#include <string>

#include "FuzzInput.h"
#include "updater/Manifest.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, size);
    static const updater::SemVer current = *updater::SemVer::parse("1.2.3");
    for (const updater::Target& target :
         {updater::Target{"linux", "x86_64", "bundle"}, updater::Target{"linux", "aarch64", "deb"}}) {
        auto release = updater::parseManifest(body, target);
        if (release) {
            if (release->url.empty() || release->signature.empty()) {
                fuzz::broken("a release has an archive address and a signature");
            }
            if (release->pubDate && !updater::isRfc3339(*release->pubDate)) {
                fuzz::broken("a release's date is RFC 3339");
            }
        } else if (release.message().empty()) {
            fuzz::broken("a refused manifest says why");
        }
        auto verdict = updater::evaluateResponse(200, body, current, target);
        if (verdict.ok() != release.ok()) {
            fuzz::broken("the verdict fails exactly when the manifest is refused");
        }
        if (verdict && *verdict && !((*verdict)->version > current)) {
            fuzz::broken("only a newer version is an update");
        }
        auto none = updater::evaluateResponse(204, body, current, target);
        if (!none || *none) {
            fuzz::broken("204 is never an update");
        }
    }
    (void)updater::isRfc3339(body);
    // The version rules on the text itself: a version reads back from its own text, and the order
    // is antisymmetric.
    if (auto version = updater::SemVer::parse(body)) {
        auto again = updater::SemVer::parse(version->text());
        if (!again || !(*again == *version) || again->build != version->build) {
            fuzz::broken("a version reads back from its text");
        }
        if ((*version <=> current) != (0 <=> (current <=> *version))) {
            fuzz::broken("the version order is antisymmetric");
        }
    }
    const std::string expanded =
        updater::expandEndpoint(std::string(body), "1.2.3", {"linux", "x86_64", "bundle"});
    if (body.find_first_of("{%") == std::string_view::npos && expanded != body) {
        fuzz::broken("an address without placeholders stays as it is");
    }
    return 0;
}
