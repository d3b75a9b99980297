/*
 * Tests that the command dispatcher checks every declared argument before the handler runs. A
 * failure names the command and the problem, and the handler is not called. An exception thrown by
 * a handler comes back as an error result, and the kind a command was registered with can be
 * looked up by name.
 */
#include "core/CommandDispatcher.h"

#include <gtest/gtest.h>

namespace kelvora::core {
namespace {

TEST(CommandDispatcherTest, DecodesEveryArgumentBeforeTheHandlerRuns) {
    CommandDispatcher d;
    int runs = 0;
    d.add("choose", CommandKind::Sync,
          {{"idleTime", ArgType::U64}, {"keep", ArgType::Bool}, {"name", ArgType::String}},
          [&](const Args& a) -> CommandResult {
              ++runs;
              return nlohmann::ordered_json{
                  {"idle", a.u64("idleTime")}, {"keep", a.boolean("keep")}, {"name", a.string("name")}};
          });

    // The largest unsigned 64-bit value fits U64, and an undeclared key is ignored.
    auto ok = d.dispatch(
        "choose", {{"idleTime", 18446744073709551615ull}, {"keep", true}, {"name", "x"}, {"extra", 1}});
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ((*ok)["idle"], 18446744073709551615ull);

    struct Case {
        nlohmann::json args;
        const char* mentions;
    };
    // Each case pairs a rejected argument object with text its error must contain. Integral floats
    // and numeric strings are not U64, and 1 is not a boolean.
    const Case refused[] = {
        {{{"keep", true}, {"name", "x"}}, "missing required key idleTime"},
        {{{"idleTime", -1}, {"keep", true}, {"name", "x"}}, "non-negative integer"},
        {{{"idleTime", 2.5}, {"keep", true}, {"name", "x"}}, "non-negative integer"},
        {{{"idleTime", 2.0}, {"keep", true}, {"name", "x"}}, "non-negative integer"},
        {{{"idleTime", "3"}, {"keep", true}, {"name", "x"}}, "idleTime"},
        {{{"idleTime", 3}, {"keep", 1}, {"name", "x"}}, "expected a boolean"},
        {{{"idleTime", 3}, {"keep", true}, {"name", nullptr}}, "expected a string"},
        {nlohmann::json::array({1}), "expected a JSON object"},
    };
    for (const auto& c : refused) {
        auto r = d.dispatch("choose", c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_NE(r.message().find(c.mentions), std::string::npos) << r.message();
        EXPECT_NE(r.message().find("choose"), std::string::npos) << r.message();
    }
    // Only the one valid call reached the handler.
    EXPECT_EQ(runs, 1);

    auto unknown = d.dispatch("nope", nullptr);
    ASSERT_FALSE(unknown);
    // An unknown command gives this exact message, and it has no kind.
    EXPECT_EQ(unknown.message(), "command nope not found");
    EXPECT_FALSE(d.kindOf("nope"));
}

TEST(CommandDispatcherTest, HandlerExceptionsBecomeErrors) {
    CommandDispatcher d;
    d.add("boom", CommandKind::Async, {},
          [](const Args&) -> CommandResult { throw std::runtime_error("bad"); });
    auto r = d.dispatch("boom", nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("bad"), std::string::npos);
    EXPECT_EQ(d.kindOf("boom"), CommandKind::Async);
}

}  // namespace
}  // namespace kelvora::core
