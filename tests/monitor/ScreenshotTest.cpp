// The screenshot path on a real X server: the test pattern is drawn on Xvfb's root window, captured
// (through shared memory and without it), encoded, and decoded back.
#include <gtest/gtest.h>
#include <sodium.h>
#include <webp/decode.h>

#include <array>
#include <string>
#include <vector>

#include "monitor/ScreenshotEncoder.h"
#include "platform/x11/X11ScreenCapturer.h"
#include "support/TestServices.h"
#include "support/XvfbServer.h"
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kelvora::monitor {
namespace {

struct Rgb {
    int r, g, b;
};
// The four quadrants of the pattern, left to right, top to bottom.
constexpr std::array<Rgb, 4> kQuadrants = {{{230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {250, 250, 250}}};

/// Fills the four quadrants of the root window of `display`.
void drawPattern(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    const int width = DisplayWidth(d, DefaultScreen(d));
    const int height = DisplayHeight(d, DefaultScreen(d));
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    for (std::size_t i = 0; i < kQuadrants.size(); ++i) {
        const Rgb c = kQuadrants.at(i);
        XSetForeground(d, gc,
                       (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
                           static_cast<unsigned long>(c.b));
        XFillRectangle(d, root, gc, static_cast<int>(i % 2) * width / 2, static_cast<int>(i / 2) * height / 2,
                       static_cast<unsigned>(width / 2), static_cast<unsigned>(height / 2));
    }
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
}

Rgb pixelAt(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    const auto at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return {rgba.at(at), rgba.at(at + 1), rgba.at(at + 2)};
}

TEST(ScreenshotTest, SizesFitTheBoxKeepingTheAspectRatio) {
    struct Case {
        int w, h;
        Size expected;
    };
    const Case cases[] = {
        {1920, 1080, {800, 450}}, {3000, 2000, {800, 533}}, {640, 480, {800, 600}},
        {100, 1000, {60, 600}},   {800, 600, {800, 600}},   {5000, 1, {800, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitInto(c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
}

TEST(ScreenshotTest, TheTestPatternSurvivesCaptureAndEncodingWithEitherReadPath) {
    test::XvfbServer server;
    KELVORA_NEEDS_SERVICE(server.running(), "Xvfb");
    drawPattern(server.name());

    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared memory" : "XGetImage");
        platform::X11ScreenCapturer capturer(server.name(), shared);
        auto monitors = capturer.monitors();
        ASSERT_TRUE(monitors) << monitors.message();
        ASSERT_FALSE(monitors->empty());
        const ports::MonitorInfo& first = monitors->front();
        EXPECT_EQ(first.width, 1920);
        EXPECT_EQ(first.height, 1080);

        // Twice: the second shot reuses the shared segment.
        for (int shot = 0; shot < 2; ++shot) {
            auto image = capturer.capture(first);
            ASSERT_TRUE(image) << image.message();
            EXPECT_EQ(capturer.usedSharedMemory(), shared);
            ASSERT_EQ(image->width, 1920);
            ASSERT_EQ(image->height, 1080);
            for (std::size_t q = 0; q < kQuadrants.size(); ++q) {
                const Rgb got = pixelAt(image->pixels, 1920, static_cast<int>(q % 2) * 960 + 480,
                                        static_cast<int>(q / 2) * 540 + 270);
                EXPECT_EQ(got.r, kQuadrants.at(q).r);
                EXPECT_EQ(got.g, kQuadrants.at(q).g);
                EXPECT_EQ(got.b, kQuadrants.at(q).b);
            }
            for (std::size_t i = 3; i < image->pixels.size(); i += 4 * 9973) {
                ASSERT_EQ(image->pixels[i], 255) << "opaque alpha";
            }

            auto text = encodeScreenshot(*image);
            ASSERT_TRUE(text) << text.message();
            EXPECT_EQ(
                text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);
            ASSERT_GE(sodium_init(), 0);
            std::vector<unsigned char> webp(text->size());
            std::size_t webpSize = 0;
            ASSERT_EQ(sodium_base642bin(webp.data(), webp.size(), text->data(), text->size(), nullptr,
                                        &webpSize, nullptr, sodium_base64_VARIANT_ORIGINAL),
                      0);
            int width = 0;
            int height = 0;
            std::unique_ptr<std::uint8_t, decltype(&WebPFree)> decoded(
                WebPDecodeRGBA(webp.data(), webpSize, &width, &height), &WebPFree);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(width, 800);
            EXPECT_EQ(height, 450);
            const std::vector<std::uint8_t> pixels(
                decoded.get(), decoded.get() + static_cast<std::size_t>(width * height * 4));
            for (std::size_t q = 0; q < kQuadrants.size(); ++q) {
                const Rgb got = pixelAt(pixels, width, static_cast<int>(q % 2) * 400 + 200,
                                        static_cast<int>(q / 2) * 225 + 112);
                SCOPED_TRACE(q);
                EXPECT_NEAR(got.r, kQuadrants.at(q).r, 12);
                EXPECT_NEAR(got.g, kQuadrants.at(q).g, 12);
                EXPECT_NEAR(got.b, kQuadrants.at(q).b, 12);
            }
            for (std::size_t i = 3; i < pixels.size(); i += 4) {
                ASSERT_EQ(pixels[i], 255) << "opaque alpha";
            }
        }
    }
}

TEST(ScreenshotTest, ThePrimaryMonitorComesFirst) {
    test::XvfbServer server;
    KELVORA_NEEDS_SERVICE(server.running(), "Xvfb");
    {
        // Two monitors side by side, the right one primary.
        Display* d = XOpenDisplay(server.name().c_str());
        ASSERT_NE(d, nullptr);
        const Window root = DefaultRootWindow(d);
        for (const auto& [name, x, primary] :
             {std::tuple{"LEFT", 0, false}, std::tuple{"RIGHT", 960, true}}) {
            XRRMonitorInfo monitor{};
            monitor.name = XInternAtom(d, name, False);
            monitor.primary = primary ? True : False;
            monitor.automatic = False;
            monitor.x = x;
            monitor.y = 0;
            monitor.width = 960;
            monitor.height = 1080;
            monitor.mwidth = 250;
            monitor.mheight = 280;
            monitor.noutput = 0;
            XRRSetMonitor(d, root, &monitor);
        }
        XSync(d, False);
        XCloseDisplay(d);
    }
    drawPattern(server.name());
    platform::X11ScreenCapturer capturer(server.name());
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    ASSERT_GE(monitors->size(), 2u);
    EXPECT_EQ(monitors->front().name, "RIGHT");
    EXPECT_EQ(monitors->front().x, 960);
    auto image = capturer.capture(monitors->front());
    ASSERT_TRUE(image) << image.message();
    EXPECT_EQ(image->width, 960);
    const Rgb topRight = pixelAt(image->pixels, 960, 480, 270);
    EXPECT_EQ(topRight.g, kQuadrants[1].g) << "the right half of the screen";
}

TEST(ScreenshotTest, CaptureFailsWithATextWithoutAServer) {
    platform::X11ScreenCapturer capturer(":64999");
    auto monitors = capturer.monitors();
    ASSERT_FALSE(monitors);
    EXPECT_FALSE(monitors.message().empty());
}

}  // namespace
}  // namespace kelvora::monitor
