/*
 * Checks the configuration helpers from their inputs and outputs. They are origin validation
 * (https, or http only for loopback), duration parsing from seconds, lookup in the window table,
 * and an application id derived from the data folder path.
 */
#include "core/AppConfig.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/TempDir.h"
#include "support/TestServices.h"

namespace kelvora::core::config {
namespace {

TEST(AppConfigTest, OriginsNeedHttpsUnlessLoopback) {
    const std::pair<const char*, const char*> accepted[] = {
        {"https://api.example.test", "https://api.example.test"},
        {"https://api.example.test:8443/", "https://api.example.test:8443"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"http://127.1.2.3", "http://127.1.2.3"},
        {"http://localhost:1", "http://localhost:1"},
        {"http://[::1]:9", "http://[::1]:9"},
    };
    for (const auto& [in, out] : accepted) {
        auto r = validateOrigin(in);
        ASSERT_TRUE(r) << in << ": " << r.message();
        EXPECT_EQ(*r, out);
    }
    for (const char* refused :
         {"http://api.example.test", "http://127.0.0.1.example.test", "http://10.0.0.1", "ftp://localhost",
          "https://", "https://host/v1", "https://user@host", "http://128.0.0.1", "http://127.0.0.256"}) {
        EXPECT_FALSE(validateOrigin(refused)) << refused;
    }
}

TEST(AppConfigTest, LinkDurationsAreSecondsWithDecimals) {
    // Seconds become milliseconds, e.g. 0.5 gives 500; a value below one millisecond, such as
    // 0.0001, still gives 1.
    const std::pair<const char*, std::int64_t> accepted[] = {
        {"180", 180'000}, {"0.5", 500}, {"0.0001", 1}, {"86400", 86'400'000}};
    for (const auto& [in, ms] : accepted) {
        auto r = parseSeconds(in);
        ASSERT_TRUE(r) << in << ": " << r.message();
        EXPECT_EQ(r->count(), ms) << in;
    }
    // Zero, negatives, units, text, surrounding spaces and anything above 86400 seconds are
    // rejected.
    for (const char* refused : {"", "0", "-1", "abc", "10s", "nan", "inf", "86401", " 5"}) {
        EXPECT_FALSE(parseSeconds(refused)) << refused;
    }
}

TEST(AppConfigTest, WindowsAreDeclaredAsData) {
    const WindowConfig* idle = findWindow("idle");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->path, "/idle");
    EXPECT_EQ(idle->width, 500);
    EXPECT_FALSE(idle->visibleAtStart);
    EXPECT_FALSE(findWindow("quit")->closable);
    EXPECT_EQ(findWindow("nope"), nullptr);
}

TEST(AppConfigTest, EachDataFolderHasItsOwnApplicationId) {
    test::TempDir home;
    test::ScopedEnv xdg("XDG_DATA_HOME", home.path().string());
    test::ScopedEnv chosen("KELVORA_DATA_DIR", std::nullopt);
    // With KELVORA_DATA_DIR unset, the default folder is the bundle identifier inside
    // XDG_DATA_HOME.
    ASSERT_EQ(defaultDataDir(), home / "ai.brantel.kelvora");

    // The default folder, however it is spelt, keeps the bundle identifier.
    EXPECT_EQ(applicationIdFor(home / "ai.brantel.kelvora"), "ai.brantel.kelvora");
    EXPECT_EQ(applicationIdFor(home / "elsewhere" / ".." / "ai.brantel.kelvora"), "ai.brantel.kelvora");

    // Any other folder gets the prefix plus "p" and 16 lowercase hex digits; the check starts at
    // index 20, the prefix's length.
    const std::string a = applicationIdFor(home / "profile-a");
    EXPECT_EQ(a.rfind("ai.brantel.kelvora.p", 0), 0U) << a;
    EXPECT_EQ(a.size(), std::string("ai.brantel.kelvora.p").size() + 16);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 20), std::string::npos) << a;
    // Spelling the same folder differently gives the same id.
    EXPECT_EQ(applicationIdFor(home / "." / "profile-a"), a);
    const std::set<std::string> ids = {a, applicationIdFor(home / "profile-b"),
                                       applicationIdFor(home / "ai.brantel.kelvora" / "sub")};
    // Three different folders give three different ids, including a folder nested inside the
    // default one.
    EXPECT_EQ(ids.size(), 3U);
}

}  // namespace
}  // namespace kelvora::core::config
