// The release manifest rules and semantic-version ordering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/Manifest.h"
#include "updater/SemVer.h"

namespace kelvora::updater {
namespace {

// Parses a version the tests expect to be valid. A parse failure is recorded without stopping the
// test, naming the text, and a default SemVer comes back so the caller never dereferences an empty
// result.
SemVer v(const char* text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : SemVer{};
}

TEST(SemVerTest, OrdersBySemanticVersioningRules) {
    // Each entry must sort strictly below the next. Numbers compare by value (3.5.9 below 3.5.12,
    // beta.2 below beta.11), and a pre-release sorts below its release. A shorter identifier list
    // sorts below a longer one that starts the same way (alpha below alpha.1), and a numeric
    // identifier sorts below an alphanumeric one (alpha.1 below alpha.beta).
    const std::vector<const char*> ascending = {
        "0.9.99",        "3.5.9",          "3.5.12-alpha", "3.5.12-alpha.1", "3.5.12-alpha.beta",
        "3.5.12-beta.2", "3.5.12-beta.11", "3.5.12-rc.1",  "3.5.12",         "3.5.13",
        "3.10.0",        "10.0.0"};
    // Only neighbours are compared, and writing the bound as i + 1 < size keeps the unsigned index
    // from wrapping round.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    }
    // Build metadata after the plus sign takes no part in ordering, yet text() still gives back
    // the input as written, metadata included.
    EXPECT_EQ(v("3.5.12+build.7"), v("3.5.12"));
    EXPECT_EQ(v("3.5.12-rc.1+x").text(), "3.5.12-rc.1+x");
    // Each of these must be refused: too few or too many numbers, a leading zero, a non-numeric
    // part, a prefix letter, an empty pre-release, a leading zero in a numeric pre-release
    // identifier, and empty input.
    for (const char* bad : {"3.5", "3.5.12.1", "03.5.12", "3.5.x", "v3.5.12", "3.5.12-", "3.5.12-01", ""}) {
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
}

TEST(ManifestTest, EndpointPlaceholdersAreReplacedInBothForms) {
    Target t{"linux", "x86_64", "bundle"};
    // Placeholders may be written in braces or percent-encoded, where %7B and %7D stand for the
    // braces. Both forms expand to the target's fields and the running version, and a URL without
    // any placeholder comes back unchanged.
    EXPECT_EQ(expandEndpoint("https://r.test/{{target}}/{{arch}}/{{current_version}}?t={{bundle_type}}",
                             "3.5.12", t),
              "https://r.test/linux/x86_64/3.5.12?t=bundle");
    EXPECT_EQ(expandEndpoint("https://r.test/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
                             "3.5.12", t),
              "https://r.test/linux-x86_64/3.5.12");
    EXPECT_EQ(expandEndpoint("https://r.test/latest.json?v=test1", "3.5.12", t),
              "https://r.test/latest.json?v=test1");
}

TEST(ManifestTest, AnswersAsATable) {
    const Target bundle{"linux", "x86_64", "bundle"};
    const SemVer current = v("3.5.12");
    // A key/value fragment without braces, spliced into the bodies below so that every accepted
    // case carries the same signature text, which is checked at the end.
    const std::string sig = R"("signature": "c2ln")";
    // An empty error means success is expected, and then an empty version means the response must
    // yield no update at all.
    struct Case {
        const char* name;
        long status;
        std::string body;
        // Expected: an error text prefix, else the update's version and url ("" for no update).
        std::string error;
        std::string version = {};
        std::string url = {};
    };
    // Besides status and parse failures, the cases fix which responses are not updates: the same
    // version, an older one, or a pre-release of the running version, since none of these is
    // greater. They also fix where url and signature are looked up and which pub_date forms pass.
    // A platforms object replaces the top-level url and signature, so one that lacks this target
    // fails even when a top-level url exists.
    const std::vector<Case> cases = {
        {"204 is no update", 204, "", "", "", ""},
        {"non-2xx", 404, R"({"version":"9.9.9"})",
         "update endpoint did not respond with a successful status code"},
        {"500", 500, "", "update endpoint did not respond with a successful status code"},
        {"not JSON", 200, "<html>", "the updater response is not a JSON object"},
        {"same version", 200, R"({"version":"3.5.12","url":"https://r.test/a",)" + sig + "}", "", "", ""},
        {"older version", 200, R"({"version":"3.5.11","url":"https://r.test/a",)" + sig + "}", "", "", ""},
        {"pre-release of the running version", 200, R"({"version":"3.5.12-rc.1","url":"u",)" + sig + "}", "",
         "", ""},
        {"top level url and signature", 200,
         R"({"version":"3.5.13","notes":"n","pub_date":"2026-03-01T12:00:00Z","url":"https://r.test/a",)" +
             sig + "}",
         "", "3.5.13", "https://r.test/a"},
        {"name in place of version", 200, R"({"name":"3.6.0","url":"https://r.test/a",)" + sig + "}", "",
         "3.6.0", "https://r.test/a"},
        {"no version", 200, R"({"url":"https://r.test/a",)" + sig + "}",
         "the `version` field was not set on the updater response"},
        {"bad version", 200, R"({"version":"3.6","url":"https://r.test/a",)" + sig + "}",
         "invalid value for `version`: "},
        {"bundle key first", 200,
         R"({"version":"3.5.13","platforms":{"linux-x86_64":{"url":"https://r.test/plain",)" + sig +
             R"(},"linux-x86_64-bundle":{"url":"https://r.test/bundle",)" + sig + "}}}",
         "", "3.5.13", "https://r.test/bundle"},
        {"plain key next", 200,
         R"({"version":"3.5.13","platforms":{"darwin-aarch64-app":{"url":"https://r.test/mac",)" + sig +
             R"(},"linux-x86_64":{"url":"https://r.test/plain",)" + sig + "}}}",
         "", "3.5.13", "https://r.test/plain"},
        {"platforms win over the top level", 200,
         R"({"version":"3.5.13","url":"https://r.test/top",)" + sig +
             R"(,"platforms":{"linux-x86_64-bundle":{"url":"https://r.test/bundle",)" + sig + "}}}",
         "", "3.5.13", "https://r.test/bundle"},
        {"platforms without this target", 200,
         R"({"version":"3.5.13","url":"https://r.test/top",)" + sig +
             R"(,"platforms":{"darwin-aarch64-app":{"url":"https://r.test/mac",)" + sig + "}}}",
         "the `url` field was not set on the updater response"},
        {"no url at all", 200, R"({"version":"3.5.13",)" + sig + "}",
         "the `url` field was not set on the updater response"},
        {"platform entry without url", 200,
         R"({"version":"3.5.13","platforms":{"linux-x86_64":{)" + sig + "}}}",
         "the `url` field was not set on the updater response"},
        {"no signature", 200, R"({"version":"3.5.13","url":"https://r.test/a"})",
         "the `signature` field was not set on the updater response"},
        {"platform entry without signature", 200,
         R"({"version":"3.5.13","platforms":{"linux-x86_64-bundle":{"url":"https://r.test/a"}}})",
         "the `signature` field was not set on the updater response"},
        {"pub_date with offset and fraction", 200,
         R"({"version":"3.5.13","pub_date":"2026-02-28T23:59:60.123+05:30","url":"u",)" + sig + "}", "",
         "3.5.13", "u"},
        {"pub_date without time", 200,
         R"({"version":"3.5.13","pub_date":"2026-03-01","url":"u",)" + sig + "}",
         "invalid value for `pub_date`: "},
        {"pub_date on a day that does not exist", 200,
         R"({"version":"3.5.13","pub_date":"2026-02-29T10:00:00Z","url":"u",)" + sig + "}",
         "invalid value for `pub_date`: "},
        {"pub_date without zone", 200,
         R"({"version":"3.5.13","pub_date":"2026-03-01T10:00:00","url":"u",)" + sig + "}",
         "invalid value for `pub_date`: "},
        {"pub_date not a string", 200, R"({"version":"3.5.13","pub_date":5,"url":"u",)" + sig + "}",
         "invalid value for `pub_date`: "},
    };
    // SCOPED_TRACE tags any failure inside the loop with the case name, since all cases share one
    // test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = evaluateResponse(c.status, c.body, current, bundle);
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            // Only the prefix is compared, so whatever follows it in the message is free to vary.
            EXPECT_TRUE(result.message().starts_with(c.error)) << result.message();
            continue;
        }
        // A success holds an optional release: empty means no update, and filled means a newer
        // release with its url and signature.
        ASSERT_TRUE(result) << result.message();
        if (c.version.empty()) {
            EXPECT_FALSE(result->has_value());
            continue;
        }
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->version.text(), c.version);
        EXPECT_EQ((*result)->url, c.url);
        // Every accepted body uses the same signature fragment, so its value must come through
        // verbatim wherever it was found.
        EXPECT_EQ((*result)->signature, "c2ln");
    }
}

TEST(ManifestTest, DebianInstallLooksUpItsOwnKeyThenThePlainOne) {
    const Target deb{"linux", "x86_64", "deb"};
    // A deb target tries its own key first and the plain platform key next. The bundle entry is
    // therefore passed over even though the manifest lists it first, and the plain entry's url
    // wins.
    EXPECT_EQ(deb.keys(), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    auto release = parseManifest(
        R"({"version":"3.5.13","platforms":{"linux-x86_64-bundle":{"url":"b","signature":"s"},"linux-x86_64":{"url":"p","signature":"s"}}})",
        deb);
    ASSERT_TRUE(release) << release.message();
    EXPECT_EQ(release->url, "p");
}

}  // namespace
}  // namespace kelvora::updater
