#include "platform/x11/X11Permissions.h"

#include "platform/x11/X11InputSource.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServices.h"
#include "support/XvfbServer.h"
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include "platform/x11/XDisplay.h"

// Runs against the X server in $DISPLAY (Xvfb under scripts/with-test-services.sh).
namespace kelvora::platform {
namespace {

bool displayReachable() {
    return x11::openDisplay() != nullptr;
}

TEST(X11PermissionsTest, GrantedWhenTheDisplayIsReachable) {
    KELVORA_NEEDS_SERVICE(displayReachable(), "An X server in $DISPLAY");
    X11Permissions permissions;
    EXPECT_TRUE(permissions.accessibility());
    EXPECT_TRUE(permissions.screenRecording());
}

TEST(X11PermissionsTest, AWaylandSessionDeniesBothAndSaysWhy) {
    for (const auto& [variable, value] :
         {std::pair{"XDG_SESSION_TYPE", "wayland"}, std::pair{"WAYLAND_DISPLAY", "wayland-0"}}) {
        SCOPED_TRACE(variable);
        test::ScopedEnv session(variable, std::string(value));
        X11Permissions permissions;
        EXPECT_FALSE(permissions.accessibility());
        EXPECT_FALSE(permissions.screenRecording());
        ASSERT_TRUE(permissions.reason());
        EXPECT_NE(permissions.reason()->find("Wayland"), std::string::npos);
    }
    test::ScopedEnv session("XDG_SESSION_TYPE", std::string("x11"));
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(X11Permissions().reason());
}

TEST(X11PermissionsTest, AccessibilityFollowsTheListenerOnceStarted) {
    KELVORA_NEEDS_SERVICE(displayReachable(), "An X server in $DISPLAY");
    X11InputSource::Options options;
    options.display = ":64998";  // nobody answers there
    options.firstRetryDelay = std::chrono::milliseconds(50);
    X11InputSource deaf(options);
    X11Permissions permissions(&deaf);
    EXPECT_TRUE(permissions.accessibility()) << "not started: the display itself is asked";
    ASSERT_TRUE(deaf.start([](const ports::InputEvent&) {}));
    EXPECT_FALSE(permissions.accessibility()) << "started, but receiving nothing";
    deaf.stop();

    X11InputSource listener;
    X11Permissions listening(&listener);
    ASSERT_TRUE(listener.start([](const ports::InputEvent&) {}));
    EXPECT_TRUE(listening.accessibility());
}

TEST(X11PermissionsTest, DeniedWithoutAReachableDisplay) {
    const std::vector<std::optional<std::string>> displays = {std::nullopt, "", ":64999", "not a display"};
    for (const auto& value : displays) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv display("DISPLAY", value);
        X11Permissions permissions;
        EXPECT_FALSE(permissions.accessibility());
        EXPECT_FALSE(permissions.screenRecording());
    }
}

// The screen probe keeps its connection between questions: a server that goes away is answered
// with a denial, and the same server back on its display is found again.
TEST(X11PermissionsTest, ScreenProbeFollowsTheServerAcrossARestart) {
    KELVORA_NEEDS_SERVICE(test::XvfbServer::available(), "Xvfb");
    test::XvfbServer server;
    ASSERT_TRUE(server.running());
    test::ScopedEnv display("DISPLAY", server.name());
    X11Permissions permissions;
    EXPECT_TRUE(permissions.screenRecording());
    EXPECT_TRUE(permissions.screenRecording()) << "asked again on the kept connection";
    server.kill();
    EXPECT_FALSE(permissions.screenRecording()) << "the server is gone";
    ASSERT_TRUE(server.restart());
    EXPECT_TRUE(permissions.screenRecording()) << "a new connection to the restarted server";
}

TEST(X11PermissionsTest, AnswersSeveralThreadsAtOnce) {
    KELVORA_NEEDS_SERVICE(displayReachable(), "An X server in $DISPLAY");
    X11Permissions permissions;
    constexpr int kThreads = 4;
    std::vector<int> denied(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 10; ++round) {
                    if (!permissions.accessibility() || !permissions.screenRecording()) {
                        ++denied[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
    }
    EXPECT_EQ(denied, std::vector<int>(kThreads, 0));
}

TEST(X11PermissionsTest, RequestingOnlyExplains) {
    X11Permissions permissions;
    for (auto kind : {ports::PermissionKind::Accessibility, ports::PermissionKind::ScreenRecording}) {
        testing::internal::CaptureStdout();
        permissions.request(kind);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find("No settings page was opened."), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace kelvora::platform
