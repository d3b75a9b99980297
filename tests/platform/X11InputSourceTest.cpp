#include "platform/x11/X11InputSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServices.h"
#include "support/XvfbServer.h"
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;
using ports::InputEvent;
using ports::InputEventType;

/// Totals of what the listener delivered.
struct Totals {
    int keys = 0;
    int modifiers = 0;
    int left = 0;
    int right = 0;
    int other = 0;
    int scrolls = 0;
    std::int64_t travelX = 0;
    std::int64_t travelY = 0;
    int motions = 0;
    bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
    return out << "keys " << t.keys << ", modifiers " << t.modifiers << ", left " << t.left << ", right "
               << t.right << ", other " << t.other << ", scrolls " << t.scrolls << ", travel (" << t.travelX
               << ", " << t.travelY << ")";
}

class X11InputSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(m_server.running(), "Xvfb");
        m_xtest = XOpenDisplay(m_server.name().c_str());
        ASSERT_NE(m_xtest, nullptr);
    }
    void TearDown() override {
        m_source.reset();
        if (m_xtest != nullptr) {
            XCloseDisplay(m_xtest);
        }
    }

    void startSource(std::function<bool()> wantsMotion = {}) {
        X11InputSource::Options options;
        options.display = m_server.name();
        options.wantsMotion = std::move(wantsMotion);
        options.firstRetryDelay = 50ms;
        options.longestRetryDelay = 200ms;
        m_source = std::make_unique<X11InputSource>(options);
        ASSERT_TRUE(m_source->start([this](const InputEvent& e) { record(e); }));
        ASSERT_TRUE(waitUntil([&] { return m_source->receiving(); }));
    }

    void record(const InputEvent& e) {
        std::lock_guard lock(m_mutex);
        switch (e.type) {
            case InputEventType::KeyDown:
                ++m_totals.keys;
                break;
            case InputEventType::FlagsChanged:
                ++m_totals.modifiers;
                break;
            case InputEventType::LeftMouseDown:
                ++m_totals.left;
                break;
            case InputEventType::RightMouseDown:
                ++m_totals.right;
                break;
            case InputEventType::OtherMouseDown:
                ++m_totals.other;
                break;
            case InputEventType::Scroll:
                ++m_totals.scrolls;
                break;
            case InputEventType::MouseMoved:
                m_totals.travelX += e.dx;
                m_totals.travelY += e.dy;
                ++m_totals.motions;
                if (e.dx + e.dy >= 20) {
                    ++m_counted;
                }
                break;
        }
        m_cv.notify_all();
    }

    Totals takeTotals() {
        std::lock_guard lock(m_mutex);
        Totals t = m_totals;
        m_totals = {};
        m_counted = 0;
        return t;
    }
    int takeCounted() {
        std::lock_guard lock(m_mutex);
        const int c = m_counted;
        m_totals = {};
        m_counted = 0;
        return c;
    }

    /// Waits until the delivered totals equal `expected` (or a time-out), then returns them.
    Totals waitForTotals(const Totals& expected) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, 5s, [&] {
            Totals t = m_totals;
            t.motions = expected.motions;
            return t == expected;
        });
        // Nothing more may follow.
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        Totals t = takeTotals();
        t.motions = expected.motions;
        return t;
    }

    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void pressKey(KeySym keysym) {
        const KeyCode code = XKeysymToKeycode(m_xtest, keysym);
        XTestFakeKeyEvent(m_xtest, code, True, 0);
        XTestFakeKeyEvent(m_xtest, code, False, 0);
        XSync(m_xtest, False);
    }
    void click(unsigned int button) {
        XTestFakeButtonEvent(m_xtest, button, True, 0);
        XTestFakeButtonEvent(m_xtest, button, False, 0);
        XSync(m_xtest, False);
    }

    test::XvfbServer m_server;
    Display* m_xtest = nullptr;
    std::unique_ptr<X11InputSource> m_source;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Totals m_totals;
    int m_counted = 0;
};

TEST_F(X11InputSourceTest, DeliversKeysModifiersButtonsScrollAndMotionByKind) {
    startSource();
    struct Case {
        const char* what;
        std::function<void()> act;
        Totals expected;
    };
    const std::vector<Case> cases = {
        {"key a", [&] { pressKey(XK_a); }, {.keys = 1}},
        {"keys a, b, Return", [&] { pressKey(XK_a), pressKey(XK_b), pressKey(XK_Return); }, {.keys = 3}},
        {"left shift alone", [&] { pressKey(XK_Shift_L); }, {.modifiers = 1}},
        {"control, alt, super",
         [&] { pressKey(XK_Control_L), pressKey(XK_Alt_L), pressKey(XK_Super_L); },
         {.modifiers = 3}},
        {"button 1", [&] { click(1); }, {.left = 1}},
        {"button 3", [&] { click(3); }, {.right = 1}},
        {"button 2", [&] { click(2); }, {.other = 1}},
        {"button 8 and 9", [&] { click(8), click(9); }, {.other = 2}},
        {"wheel up, down, left, right", [&] { click(4), click(5), click(6), click(7); }, {.scrolls = 4}},
        {"relative motion (30, -12)",
         [&] {
             XTestFakeRelativeMotionEvent(m_xtest, 30, -12, 0);
             XSync(m_xtest, False);
         },
         {.travelX = 30, .travelY = 12}},
        {"absolute motion (500, 500) to (540, 470)",
         [&] {
             XTestFakeMotionEvent(m_xtest, 0, 500, 500, 0);
             XSync(m_xtest, False);
             std::this_thread::sleep_for(100ms);
             takeTotals();
             XTestFakeMotionEvent(m_xtest, 0, 540, 470, 0);
             XSync(m_xtest, False);
         },
         {.travelX = 40, .travelY = 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        takeTotals();
        c.act();
        EXPECT_EQ(waitForTotals(c.expected), c.expected);
    }
}

TEST_F(X11InputSourceTest, TheSameMotionCountsAlikeAt125HzAnd1kHz) {
    startSource();
    // 600 pixels to the right in 0.3 s, once as 38 events of 16 px 8 ms apart (125 Hz), once as 300
    // events of 2 px 1 ms apart (1 kHz). A per-event threshold of 20 would count neither.
    const auto move = [&](int events, int step, std::chrono::microseconds every) {
        XTestFakeMotionEvent(m_xtest, 0, 100, 500, 0);
        XSync(m_xtest, False);
        std::this_thread::sleep_for(100ms);
        takeCounted();
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i) {
            XTestFakeRelativeMotionEvent(m_xtest, step, 0, 0);
            XFlush(m_xtest);
            next += every;
            std::this_thread::sleep_until(next);
        }
        XSync(m_xtest, False);
        std::this_thread::sleep_for(150ms);
        return takeCounted();
    };
    const int slow = move(38, 16, 8000us);
    const int fast = move(300, 2, 1000us);
    EXPECT_GT(slow, 5);
    EXPECT_GT(fast, 5);
    // Timing on a busy machine shifts window edges; the rates must not change the count materially.
    EXPECT_NEAR(fast, slow, 0.4 * slow) << "125 Hz: " << slow << ", 1 kHz: " << fast;
    RecordProperty("counts", std::to_string(slow) + " / " + std::to_string(fast));
}

TEST_F(X11InputSourceTest, MotionIsSelectedOnlyWhileWanted) {
    std::atomic<bool> tracking{false};
    startSource([&] { return tracking.load(); });
    XTestFakeRelativeMotionEvent(m_xtest, 50, 0, 0);
    pressKey(XK_a);
    EXPECT_EQ(waitForTotals({.keys = 1}), Totals{.keys = 1}) << "no motion while not wanted";

    tracking = true;
    m_source->refresh();
    std::this_thread::sleep_for(100ms);
    XTestFakeRelativeMotionEvent(m_xtest, 0, 50, 0);
    XSync(m_xtest, False);
    EXPECT_EQ(waitForTotals({.travelY = 50}), Totals{.travelY = 50});

    tracking = false;
    pressKey(XK_a);  // a wake-up: the listener drops motion from its selection
    EXPECT_EQ(waitForTotals({.keys = 1}), Totals{.keys = 1});
    XTestFakeRelativeMotionEvent(m_xtest, 50, 0, 0);
    XSync(m_xtest, False);
    EXPECT_EQ(waitForTotals({}), Totals{});
}

TEST_F(X11InputSourceTest, KeepsListeningAcrossAnXServerRestart) {
    startSource();
    pressKey(XK_a);
    EXPECT_EQ(waitForTotals({.keys = 1}), Totals{.keys = 1});

    XCloseDisplay(m_xtest);
    m_xtest = nullptr;
    m_server.kill();
    ASSERT_TRUE(waitUntil([&] { return !m_source->receiving(); }));
    ASSERT_TRUE(m_server.restart());
    ASSERT_TRUE(waitUntil([&] { return m_source->receiving(); }));
    EXPECT_EQ(m_source->connections(), 2);

    m_xtest = XOpenDisplay(m_server.name().c_str());
    ASSERT_NE(m_xtest, nullptr);
    pressKey(XK_b);
    click(1);
    EXPECT_EQ(waitForTotals({.keys = 1, .left = 1}), (Totals{.keys = 1, .left = 1}));
}

TEST_F(X11InputSourceTest, StopsPromptlyAndDeliversNothingAfterwards) {
    startSource();
    const auto before = std::chrono::steady_clock::now();
    m_source->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(m_source->receiving());
    pressKey(XK_a);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(takeTotals(), Totals{});
}

}  // namespace
}  // namespace kelvora::platform
