// The KDE Plasma backends against a real headless KWin, started around this program by
// scripts/with-kwin.sh (see tests/platform/CMakeLists.txt and kde/run_kwin_tests.sh, which runs the
// tests named *Authorised* again from an installed bundle whose desktop entry allows screenshots).
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/SessionPermissions.h"
#include "platform/SessionProbe.h"
#include "platform/kde/KWinScreenCapturer.h"
#include "platform/kde/KWinScriptWindow.h"
#include "support/ChildProcess.h"
#include "support/TestServices.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ownExecutable() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

class KWinBackendsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(!env("KELVORA_KWIN_OUTPUT_SIZE").empty(), "KWin (scripts/with-kwin.sh)");
    }

    /// A GTK window of a native Wayland client with `appId` and `title`, shown; full-screen in
    /// `colour` (RRGGBB) when one is given.
    std::unique_ptr<test::ChildProcess> showWindow(const std::string& appId, const std::string& title,
                                                   const std::string& colour = {}) {
        test::ChildProcess::Options options;
        options.argv = {"/usr/bin/python3", KELVORA_PROBE_WINDOW, appId, title};
        if (!colour.empty()) {
            options.argv.push_back(colour);
        }
        options.env = {{"GDK_BACKEND", "wayland"}, {"DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"}};
        options.pipeInput = true;
        auto window = std::make_unique<test::ChildProcess>(options);
        EXPECT_NE(window->waitForLine("shown", 15s), "") << window->stderrText();
        return window;
    }
};

TEST_F(KWinBackendsTest, ScreenshotsAreRefusedWithoutADesktopEntryAndTheReasonSaysWhatToDo) {
    KWinScreenCapturer capturer;
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    auto image = capturer.capture(monitors->front());
    ASSERT_FALSE(image);
    EXPECT_NE(image.message().find("desktop entry lists org.kde.KWin.ScreenShot2"), std::string::npos)
        << image.message();
    EXPECT_NE(image.message().find(ownExecutable()), std::string::npos) << image.message();

    // The permission: not granted, one sentence that says to reinstall.
    CaptureCheck check([] { return std::make_unique<KWinScreenCapturer>(); });
    const PermissionAnswer answer = check();
    EXPECT_FALSE(answer.granted);
    EXPECT_EQ(answer.reason.rfind("The screen cannot be captured: KWin lets only programs", 0), 0U)
        << answer.reason;
    EXPECT_NE(answer.reason.find("reinstall Kelvora"), std::string::npos) << answer.reason;
    EXPECT_EQ(answer.reason.back(), '.');
}

TEST_F(KWinBackendsTest, AuthorisedCapturesTheOutputInItsColours) {
    if (env("KELVORA_KWIN_AUTHORISED") != "1") {
        GTEST_SKIP() << "runs from the installed bundle (kde/run_kwin_tests.sh)";
    }
    // KWin without a shell paints no wallpaper: an empty desktop is black, and a black frame is
    // no grant.
    CaptureCheck blank([] { return std::make_unique<KWinScreenCapturer>(); });
    const PermissionAnswer black = blank();
    EXPECT_FALSE(black.granted);
    EXPECT_NE(black.reason.find("entirely black"), std::string::npos) << black.reason;

    const std::string colour = "2a9d8f";
    auto window = showWindow("org.kelvora.Colour", "Colour", colour);
    KWinScreenCapturer capturer;
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    ASSERT_EQ(monitors->size(), 1U);
    const ports::MonitorInfo& output = monitors->front();
    EXPECT_TRUE(output.primary);
    EXPECT_EQ(std::to_string(output.width) + "x" + std::to_string(output.height),
              env("KELVORA_KWIN_OUTPUT_SIZE"));

    const unsigned long rgb = std::stoul(colour, nullptr, 16);
    const auto at = [&](const ports::RgbaImage& image, int x, int y) {
        return image.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                      static_cast<std::size_t>(x)) *
                                         4;
    };
    const auto filled = [&](const ports::RgbaImage& image) {
        const std::uint8_t* p = at(image, image.width / 2, image.height / 2);
        return p[0] == ((rgb >> 16) & 0xff) && p[1] == ((rgb >> 8) & 0xff) && p[2] == (rgb & 0xff);
    };
    // The window goes full-screen after it is mapped: shots until it fills the output.
    common::Result<ports::RgbaImage> image = common::Error{"no shot"};
    for (int shot = 0; shot < 50; ++shot) {
        image = capturer.capture(output);
        ASSERT_TRUE(image) << image.message();
        if (filled(*image)) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(image->width, output.width);
    ASSERT_EQ(image->height, output.height);
    ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(output.width * output.height) * 4U);
    if (const std::string keep = env("KELVORA_KWIN_SHOT"); !keep.empty()) {
        std::ofstream ppm(keep, std::ios::binary);
        ppm << "P6\n" << image->width << " " << image->height << "\n255\n";
        for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
            ppm.write(reinterpret_cast<const char*>(&image->pixels[i]), 3);
        }
    }
    const int w = image->width - 1;
    const int h = image->height - 1;
    for (const auto& [x, y] : {std::pair{0, 0}, {w, 0}, {0, h}, {w, h}, {w / 2, h / 2}}) {
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        const std::uint8_t* p = at(*image, x, y);
        EXPECT_EQ(p[0], (rgb >> 16) & 0xff);
        EXPECT_EQ(p[1], (rgb >> 8) & 0xff);
        EXPECT_EQ(p[2], rgb & 0xff);
        EXPECT_EQ(p[3], 0xff);
    }

    // The permission: granted, because the capture delivers a frame that is not black.
    CaptureCheck check([] { return std::make_unique<KWinScreenCapturer>(); });
    const PermissionAnswer answer = check();
    EXPECT_TRUE(answer.granted) << answer.reason;

    ports::MonitorInfo gone = output;
    gone.name = "Virtual-9";
    auto none = capturer.capture(gone);
    ASSERT_FALSE(none);
    EXPECT_NE(none.message().find("no screen named Virtual-9"), std::string::npos) << none.message();
}

TEST_F(KWinBackendsTest, TheScriptReportsTheActiveWindowAndFollowsTheFocus) {
    KWinScriptWindow front;
    const std::string title = "Zeitplan – Übersicht ✓ 東京";
    auto window = showWindow("org.kelvora.ProbeWindow", title);
    const auto waitFor = [&](const std::string& appName) {
        common::Result<ports::ActiveWindowInfo> info = common::Error{"not asked"};
        for (int i = 0; i < 100; ++i) {
            info = front.frontWindow(2s);
            if (info && info->appName == appName) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return info;
    };
    auto first = waitFor("org.kelvora.ProbeWindow");
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(first->appName, "org.kelvora.ProbeWindow");
    EXPECT_EQ(first->title, title);
    EXPECT_EQ(first->processId, window->pid());
    EXPECT_NE(first->windowId, 0U);

    // A second window takes the focus; when it closes the first one is active again.
    {
        auto second = showWindow("org.kelvora.SecondWindow", "Second");
        auto info = waitFor("org.kelvora.SecondWindow");
        ASSERT_TRUE(info) << info.message();
        EXPECT_EQ(info->title, "Second");
        EXPECT_EQ(info->processId, second->pid());
        EXPECT_NE(info->windowId, first->windowId);
        second->closeInput();
        EXPECT_EQ(second->wait(10s), 0);
    }
    auto again = waitFor("org.kelvora.ProbeWindow");
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(again->title, title);
    EXPECT_EQ(again->windowId, first->windowId);
}

TEST_F(KWinBackendsTest, TheScriptIsUnloadedWithItsReader) {
    const std::string plugin = "kelvora-front-window-" + std::to_string(::getpid());
    const auto loaded = [&] {
        test::ChildProcess ask({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                                "/Scripting", "org.kde.kwin.Scripting.isScriptLoaded", "string:" + plugin});
        EXPECT_EQ(ask.wait(10s), 0) << ask.stderrText();
        for (const std::string& line : ask.stdoutLines()) {
            if (line.find("boolean true") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    {
        KWinScriptWindow front;
        (void)front.frontWindow(3s);
        EXPECT_TRUE(loaded());
    }
    EXPECT_FALSE(loaded());
}

TEST_F(KWinBackendsTest, TheSessionProbeChoosesTheKdeBackends) {
    const SessionFacts facts = probeSession();
    EXPECT_TRUE(facts.waylandReachable);
    EXPECT_TRUE(facts.kwinScripting);
    const SessionChoice choice = chooseBackends(facts);
    EXPECT_EQ(choice.input.backend, backend::kEvdev);
    EXPECT_EQ(choice.screenshots.backend, backend::kKdeScreenShot2);
    EXPECT_EQ(choice.frontWindow.backend, backend::kKwinScript);
    const std::string text = describe(choice);
    EXPECT_NE(text.find("not wlr-screencopy: the compositor does not offer zwlr_screencopy_manager_v1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("not wlr-foreign-toplevel: the compositor does not offer"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace kelvora::platform
