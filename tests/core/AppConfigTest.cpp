#include "core/AppConfig.h"

#include <gtest/gtest.h>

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
    const std::pair<const char*, std::int64_t> accepted[] = {
        {"180", 180'000}, {"0.5", 500}, {"0.0001", 1}, {"86400", 86'400'000}};
    for (const auto& [in, ms] : accepted) {
        auto r = parseSeconds(in);
        ASSERT_TRUE(r) << in << ": " << r.message();
        EXPECT_EQ(r->count(), ms) << in;
    }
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

}  // namespace
}  // namespace kelvora::core::config
