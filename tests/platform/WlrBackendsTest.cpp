// The wlroots backends against a real headless sway, started around this program by
// scripts/with-sway.sh (see tests/platform/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/SessionPermissions.h"
#include "platform/SessionProbe.h"
#include "platform/wayland/WlrActiveWindow.h"
#include "platform/wayland/WlrScreenCapturer.h"
#include "support/ChildProcess.h"
#include "support/TestServices.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;

// Returns an empty string for an unset variable, so callers can test for emptiness instead of
// null.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class WlrBackendsTest : public ::testing::Test {
protected:
    // KELVORA_SWAY_BACKGROUND is only set by the wrapper script that starts sway, so its absence
    // stops each test here.
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(!env("KELVORA_SWAY_BACKGROUND").empty(), "sway (scripts/with-sway.sh)");
    }

    /// A GTK window of a native Wayland client with `appId` and `title`, shown and in front.
    std::unique_ptr<test::ChildProcess> showWindow(const std::string& appId, const std::string& title) {
        // GDK_BACKEND=wayland with DISPLAY removed keeps GTK off X, NO_AT_BRIDGE keeps it off the
        // accessibility bus, and the piped stdin lets the test end the script by closing its
        // input.
        test::ChildProcess::Options options;
        options.argv = {"/usr/bin/python3", KELVORA_PROBE_WINDOW, appId, title};
        options.env = {{"GDK_BACKEND", "wayland"}, {"DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"}};
        options.pipeInput = true;
        auto window = std::make_unique<test::ChildProcess>(options);
        // Waits up to 15 seconds for the script to print "shown"; an empty result means it never
        // did, and its stderr goes into the message.
        EXPECT_NE(window->waitForLine("shown", 15s), "") << window->stderrText();
        return window;
    }
};

TEST_F(WlrBackendsTest, CapturesTheOutputThroughScreencopy) {
    // The headless sway is expected to offer one primary 1280 by 720 output, named as in
    // KELVORA_SWAY_OUTPUT.
    WlrScreenCapturer capturer;
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    ASSERT_EQ(monitors->size(), 1U);
    const ports::MonitorInfo& output = monitors->front();
    EXPECT_EQ(output.name, env("KELVORA_SWAY_OUTPUT"));
    EXPECT_EQ(output.width, 1280);
    EXPECT_EQ(output.height, 720);
    EXPECT_TRUE(output.primary);

    // Twice: the second shot reuses the connection.
    for (int shot = 0; shot < 2; ++shot) {
        auto image = capturer.capture(output);
        ASSERT_TRUE(image) << image.message();
        ASSERT_EQ(image->width, 1280);
        ASSERT_EQ(image->height, 720);
        ASSERT_EQ(image->pixels.size(), 1280U * 720U * 4U);
        // The background colour is read as hex RRGGBB: 336699 would give red 0x33, green 0x66 and
        // blue 0x99 through the shifts below.
        const unsigned long colour = std::stoul(env("KELVORA_SWAY_BACKGROUND"), nullptr, 16);
        // Corners and centre: the whole output is the background colour, opaque, in RGBA order.
        for (const auto& [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 360}}) {
            // Byte offset of pixel (x, y) in a row-major RGBA buffer: the centre (640, 360) starts
            // at (360 * 1280 + 640) * 4 = 1845760.
            const std::size_t at = (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 4;
            SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(image->pixels[at], (colour >> 16) & 0xff);
            EXPECT_EQ(image->pixels[at + 1], (colour >> 8) & 0xff);
            EXPECT_EQ(image->pixels[at + 2], colour & 0xff);
            EXPECT_EQ(image->pixels[at + 3], 0xff);
        }
    }
    // Capturing an output name the compositor does not have must fail.
    ports::MonitorInfo gone = output;
    gone.name = "HEADLESS-9";
    EXPECT_FALSE(capturer.capture(gone));
}

TEST_F(WlrBackendsTest, TheFrontWindowIsTheActivatedToplevel) {
    WlrActiveWindow front;
    // Before any window is shown, the query is expected to find no front window within its
    // 2-second wait.
    auto none = front.frontWindow(2s);
    EXPECT_FALSE(none) << "an empty desktop has no front window, got " << (none ? none->title : "");

    const std::string title = "Zeitplan – Übersicht ✓ 東京";
    auto window = showWindow("org.kelvora.ProbeWindow", title);
    std::string seen;
    // Polls up to 100 times, 50 ms apart, because the toplevel can appear after the script has
    // printed "shown".
    for (int i = 0; i < 100; ++i) {
        if (auto info = front.frontWindow(2s)) {
            EXPECT_EQ(info->appName, "org.kelvora.ProbeWindow");
            seen = info->title;
            EXPECT_NE(info->windowId, 0U);
            EXPECT_FALSE(info->processId.has_value()) << "the protocol tells no process id";
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, title);

    // A second window takes the focus; when it closes the first one is in front again.
    {
        auto second = showWindow("org.kelvora.SecondWindow", "Second");
        std::string app;
        for (int i = 0; i < 100 && app != "org.kelvora.SecondWindow"; ++i) {
            auto info = front.frontWindow(2s);
            app = info ? info->appName : "";
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(app, "org.kelvora.SecondWindow");
        // Closing stdin is expected to make the script close its window and exit with status 0.
        second->closeInput();
        EXPECT_EQ(second->wait(10s), 0);
    }
    // Once the second window has gone, focus is expected to return to the first one.
    std::string app;
    for (int i = 0; i < 100 && app != "org.kelvora.ProbeWindow"; ++i) {
        auto info = front.frontWindow(2s);
        app = info ? info->appName : "";
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(app, "org.kelvora.ProbeWindow");
}

TEST_F(WlrBackendsTest, TheSessionProbeChoosesTheWlrootsBackends) {
    const SessionFacts facts = probeSession();
    EXPECT_TRUE(facts.waylandReachable);
    EXPECT_FALSE(facts.x11Reachable);
    const SessionChoice choice = chooseBackends(facts);
    EXPECT_TRUE(choice.desktop);
    EXPECT_EQ(choice.input.backend, backend::kEvdev);
    EXPECT_EQ(choice.screenshots.backend, backend::kWlrScreencopy);
    EXPECT_EQ(choice.frontWindow.backend, backend::kWlrForeignToplevel);
    // With no X display, the description must say why XInput 2 was passed over.
    EXPECT_NE(describe(choice).find("not x11-xinput2: no X display"), std::string::npos) << describe(choice);
}

TEST_F(WlrBackendsTest, ScreenRecordingIsGrantedBecauseCapturesDeliver) {
    CaptureCheck check([] { return std::make_unique<WlrScreenCapturer>(); });
    const PermissionAnswer answer = check();
    EXPECT_TRUE(answer.granted) << answer.reason;

    // A display name with no compositor behind it makes the capture fail, and the refusal's reason
    // is expected to say the screen cannot be captured.
    CaptureCheck nowhere([] { return std::make_unique<WlrScreenCapturer>("kelvora-no-such-compositor"); });
    const PermissionAnswer refused = nowhere();
    EXPECT_FALSE(refused.granted);
    EXPECT_NE(refused.reason.find("cannot be captured"), std::string::npos) << refused.reason;
}

}  // namespace
}  // namespace kelvora::platform
