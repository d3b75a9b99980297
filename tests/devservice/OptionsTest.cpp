#include "devservice/Options.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvora::devservice {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(OptionsTest, DefaultsComeFromTheEnvironment) {
    auto parsed = parseOptions({}, envOf({{"XDG_DATA_HOME", "/data"}}));
    ASSERT_TRUE(parsed) << parsed.message();
    const ServiceConfig& c = parsed->config;
    EXPECT_EQ(c.bindHost, "127.0.0.1");
    EXPECT_EQ(c.port, 8787);
    EXPECT_EQ(c.dbPath, "/data/kelvora-devservice/devservice.db");
    EXPECT_FALSE(c.adminToken.has_value());
    EXPECT_EQ(c.corsOrigins, (std::vector<std::string>{"app://localhost", "http://localhost:1420"}));
    EXPECT_EQ(c.accessTtlSeconds, 900);
    EXPECT_EQ(c.demoPassword, kDefaultDemoPassword);

    auto fromHome = parseOptions({}, envOf({{"HOME", "/home/u"},
                                            {"DEVSERVICE_ADMIN_TOKEN", "env-admin"},
                                            {"DEVSERVICE_DEMO_PASSWORD", "env-pw"}}));
    ASSERT_TRUE(fromHome);
    EXPECT_EQ(fromHome->config.dbPath, "/home/u/.local/share/kelvora-devservice/devservice.db");
    EXPECT_EQ(fromHome->config.adminToken, "env-admin");
    EXPECT_EQ(fromHome->config.demoPassword, "env-pw");
    EXPECT_EQ(fromHome->config.demoPasswordSource, "DEVSERVICE_DEMO_PASSWORD");
}

TEST(OptionsTest, CommandLineOverridesEnvironment) {
    auto parsed = parseOptions({"--port",
                                "0",
                                "--bind=0.0.0.0",
                                "--db",
                                "x.db",
                                "--admin-token",
                                "cli-admin",
                                "--cors-origin",
                                "http://a, http://b",
                                "--cors-origin=http://c",
                                "--max-body",
                                "1024",
                                "--access-ttl",
                                "5",
                                "--demo-password",
                                "pw",
                                "--tz-offset",
                                "-300",
                                "--quiet",
                                "--cert",
                                "c.pem",
                                "--key",
                                "k.pem"},
                               envOf({{"DEVSERVICE_ADMIN_TOKEN", "env-admin"}}));
    ASSERT_TRUE(parsed) << parsed.message();
    const ServiceConfig& c = parsed->config;
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.bindHost, "0.0.0.0");
    EXPECT_EQ(c.dbPath, "x.db");
    EXPECT_EQ(c.adminToken, "cli-admin");
    EXPECT_EQ(c.corsOrigins, (std::vector<std::string>{"http://a", "http://b", "http://c"}));
    EXPECT_EQ(c.maxBodyBytes, 1024u);
    EXPECT_EQ(c.accessTtlSeconds, 5);
    EXPECT_EQ(c.demoPassword, "pw");
    EXPECT_EQ(c.tzOffsetMinutes, -300);
    EXPECT_FALSE(c.logRequests);
    EXPECT_EQ(c.certFile, "c.pem");
}

TEST(OptionsTest, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"}, {"--port", "12x"},     {"--max-body", "0"},    {"--access-ttl", "-1"},
        {"--port"},          {"--frobnicate", "1"}, {"--cert", "only.pem"}, {"--demo-password="},
    };
    for (const auto& args : cases) {
        EXPECT_FALSE(parseOptions(args, envOf({}))) << args.front();
    }
}

}  // namespace
}  // namespace kelvora::devservice
