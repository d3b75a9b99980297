#include <gtest/gtest.h>

#include "shell/Bridge.h"

namespace kelvora::shell::bridge {
namespace {

TEST(BridgeOrigin, OnlyTheAppOriginAndTheDevelopmentServerBelongToTheApp) {
    struct Case {
        const char* uri;
        const char* dev;
        bool app;
    };
    const Case cases[] = {
        {"app://localhost/", "", true},
        {"app://localhost/idle?x=1#y", "", true},
        {"APP://LOCALHOST/quit", "", true},
        {"app://evil/", "", false},
        {"app://localhost.evil.example/", "", false},
        {"app://user@localhost/", "", false},
        {"http://127.0.0.1:8787/", "", false},
        {"http://localhost:1420/", "", false},
        {"http://localhost:1420/", "http://localhost:1420", true},
        {"http://localhost:14200/", "http://localhost:1420", false},
        {"file:///tmp/dropped.html", "", false},
        {"data:text/html,<p>x</p>", "", false},
        {"about:blank", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAppUri(c.uri, c.dev), c.app) << c.uri << " dev=" << c.dev;
    }
}

TEST(BridgeNavigation, FramesStayOnTheAppOrOnEmptyDocuments) {
    EXPECT_TRUE(navigationAllowed("app://localhost/idle", ""));
    EXPECT_TRUE(navigationAllowed("about:blank", ""));
    EXPECT_TRUE(navigationAllowed("about:srcdoc", ""));
    EXPECT_FALSE(navigationAllowed("https://example.org/", ""));
    EXPECT_FALSE(navigationAllowed("file:///home/user/report.pdf", ""));  // a file dropped on a window
    EXPECT_FALSE(navigationAllowed("data:text/html,x", ""));
    EXPECT_FALSE(navigationAllowed("javascript:alert(1)", ""));
}

TEST(BridgeEvents, InternalEventsNeverReachPages) {
    EXPECT_FALSE(deliverable("internal:idle_gap_detected"));
    EXPECT_TRUE(deliverable("time-update"));
    EXPECT_TRUE(deliverable("idle_ended"));
}

TEST(BridgeEvents, KeptForAPageThatLoadsLater) {
    // State a new page cannot read for itself, or reads no sooner: kept (the newest of each).
    for (const char* kept : {"time-update", "timer-active", "break-ended", "project-changed",
                             "upload-progress", "upload-unfinished"}) {
        EXPECT_TRUE(keptForNewPage(kept)) << kept;
    }
    // What a new page reads as it starts, and announcements whose moment has passed: not kept.
    for (const char* dropped :
         {"request-login", "logout-user", "idle_ended", "limit-reached", "keeps-running"}) {
        EXPECT_FALSE(keptForNewPage(dropped)) << dropped;
    }
}

TEST(BridgeCalls, WellFormedCallsOnly) {
    auto call = parseCall(R"({"id": 7, "cmd": "start_timer", "args": {"a": 1}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->cmd, "start_timer");
    EXPECT_EQ(call->args["a"], 1);

    auto noArgs = parseCall(R"({"id": 1, "cmd": "check_auth"})");
    ASSERT_TRUE(noArgs);
    EXPECT_TRUE(noArgs->args.is_object());

    for (const char* bad : {R"({"cmd": "x"})", R"({"id": 0, "cmd": "x"})", R"({"id": -1, "cmd": "x"})",
                            R"({"id": 1.5, "cmd": "x"})", R"({"id": 1, "cmd": ""})", R"({"id": 1, "cmd": 3})",
                            R"({"id": 1, "cmd": "x", "args": [1]})", R"([1])", "not json"}) {
        EXPECT_FALSE(parseCall(bad)) << bad;
    }
}

TEST(BridgeCalls, ValuesTravelAsDataNotAsScript) {
    // Each call names a receiver and hands its values over as JSON text, which the page parses:
    // nothing of a payload is ever read as script, however it is made.
    const PageCall reply = replyCall(3, false, "Daily limit reached for this project");
    EXPECT_EQ(reply.receiver, "reply");
    EXPECT_EQ(nlohmann::json::parse(reply.arguments),
              nlohmann::json::array({3, false, "Daily limit reached for this project"}));

    const std::string hostile = "\");alert(1);//\xE2\x80\xA8";
    const PageCall event = eventCall("time-update", nlohmann::ordered_json{{"t", hostile},
                                                                           {"bad",
                                                                            "a\xFF"
                                                                            "b"}});
    EXPECT_EQ(event.receiver, "event");
    const auto values = nlohmann::json::parse(event.arguments);  // throws on invalid UTF-8
    EXPECT_EQ(values[0], "time-update");
    EXPECT_EQ(values[1]["t"], hostile);
    EXPECT_EQ(values[1]["bad"],
              "a\xEF\xBF\xBD"
              "b");  // replaced, so the text stays UTF-8

    const PageCall catchUp =
        catchUpCall({{"break-ended", {{"breakName", "Coffee"}}}, {"time-update", {{"time", "00:00:05"}}}});
    EXPECT_EQ(catchUp.receiver, "catchUp");
    EXPECT_EQ(catchUp.arguments,
              R"([[["break-ended",{"breakName":"Coffee"}],["time-update",{"time":"00:00:05"}]]])");

    const std::string injected = injectedScript("quit", "3.5.12", "http://127.0.0.1:8787");
    EXPECT_NE(injected.find(R"({"label":"quit","version":"3.5.12","origin":"http://127.0.0.1:8787"})"),
              std::string::npos)
        << injected;
    // Events handed over before the page's bridge is in place wait in `held`.
    EXPECT_NE(injected.find("k.held = (k.held || []).concat(events)"), std::string::npos) << injected;
}

}  // namespace
}  // namespace kelvora::shell::bridge
