/*
 * Tests onInputEvent, which counts one input event into an InputActivity by its type and returns
 * the idle seconds when the previous input was at least 300 s earlier. The gap is measured on the
 * boot clock in milliseconds, while the wall-clock seconds are only stored as the time of the last
 * input. Key presses count as keyboard events; buttons, scrolls and long enough moves count as
 * mouse events; modifier changes and short moves count nothing, yet still refresh the last input
 * and can end a gap. While tracking is off, an event changes nothing at all.
 */
#include "core/InputCounting.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvora::core {
namespace {

using T = InputEventType;

TEST(InputCountingTest, EachEventCountsByItsTypeAndReportsLongGaps) {
    struct Case {
        const char* what;
        InputEvent event;
        std::uint64_t secondsSincePrevious;
        std::uint64_t keys, mice;
        std::optional<std::uint64_t> gap;
    };
    const Case cases[] = {
        {"key press", {T::KeyDown}, 1, 1, 0, std::nullopt},
        {"key 299 s after the last input", {T::KeyDown}, 299, 1, 0, std::nullopt},
        {"key 300 s after the last input", {T::KeyDown}, 300, 1, 0, 300},
        {"left button", {T::LeftMouseDown}, 0, 0, 1, std::nullopt},
        {"right button", {T::RightMouseDown}, 0, 0, 1, std::nullopt},
        {"other button", {T::OtherMouseDown}, 0, 0, 1, std::nullopt},
        {"scroll", {T::Scroll}, 0, 0, 1, std::nullopt},
        {"move (12, -8)", {T::MouseMoved, 12, -8}, 0, 0, 1, std::nullopt},
        {"move (10, 9) is too short", {T::MouseMoved, 10, 9}, 0, 0, 0, std::nullopt},
        {"move (-20, 0)", {T::MouseMoved, -20, 0}, 0, 0, 1, std::nullopt},
        {"short move still ends a gap", {T::MouseMoved, 1, 1}, 400, 0, 0, 400},
        {"modifier only", {T::FlagsChanged}, 0, 0, 0, std::nullopt},
        {"modifier after a long gap", {T::FlagsChanged}, 1000, 0, 0, 1000},
    };
    for (const auto& c : cases) {
        // Arbitrary starting points; each case moves both clocks forward by the same number of
        // seconds.
        constexpr std::uint64_t kThen = 1'700'000'000;
        constexpr std::int64_t kBootThen = 50'000;
        InputActivity a(kThen, kBootThen);
        a.is_tracking = true;
        const auto gap = onInputEvent(a, c.event, kThen + c.secondsSincePrevious,
                                      kBootThen + static_cast<std::int64_t>(c.secondsSincePrevious) * 1000);
        EXPECT_EQ(gap, c.gap) << c.what;
        EXPECT_EQ(a.keyboard_events, c.keys) << c.what;
        EXPECT_EQ(a.mouse_events, c.mice) << c.what;
        EXPECT_EQ(a.last_input_at, kThen + c.secondsSincePrevious) << c.what << ": every event refreshes";
    }
}

// Tracking is never switched on here, so even the 900 s gap goes unreported and the last input
// stays at its constructed values.
TEST(InputCountingTest, NothingChangesWhileNotTracking) {
    InputActivity a(100, 0);
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1000, 900'000), std::nullopt);
    EXPECT_EQ(a.keyboard_events, 0u);
    EXPECT_EQ(a.last_input_at, 100u);
    EXPECT_EQ(a.last_input_boot_ms, 0);
}

TEST(InputCountingTest, GapsAreMeasuredOnTheBootClockNotTheWallClock) {
    struct Case {
        const char* what;
        std::uint64_t wallNow;
        std::int64_t bootNow;
        std::optional<std::uint64_t> gap;
    };
    // The previous input was at wall 10'000 s, boot 20'000'000 ms.
    const Case cases[] = {
        {"wall clock corrected an hour forward, 2 s passed", 10'000 + 3'600, 20'002'000, std::nullopt},
        {"wall clock set back, 2 s passed", 5'000, 20'002'000, std::nullopt},
        {"wall clock unchanged, machine slept 10 minutes", 10'002, 20'600'000, 600},
        {"299.999 s is not yet a gap", 10'300, 20'299'999, std::nullopt},
        {"boot clock behind (a racing event)", 10'000, 19'999'000, std::nullopt},
    };
    for (const auto& c : cases) {
        InputActivity a(10'000, 20'000'000);
        a.is_tracking = true;
        EXPECT_EQ(onInputEvent(a, {T::KeyDown}, c.wallNow, c.bootNow), c.gap) << c.what;
        EXPECT_EQ(a.last_input_at, c.wallNow) << c.what;
        EXPECT_EQ(a.keyboard_events, 1u) << c.what;
    }
}

TEST(InputCountingTest, TwoQuickEventsAfterALongGapReportOneGap) {
    InputActivity a(1'000, 0);
    a.is_tracking = true;
    // The first event moves the last input to boot 600 000 ms, so the second, 100 ms later,
    // measures from there and reports nothing.
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1'600, 600'000), 600u);
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1'600, 600'100), std::nullopt);
    EXPECT_EQ(a.keyboard_events, 2u);
}

TEST(InputCountingTest, StartTrackingResetsBeforeSwitchingOn) {
    // An event racing a timer start either finds tracking off, or finds the fresh last input: it can
    // never measure a gap from the previous session's last input.
    InputActivity a(1'000, 1'000'000);
    a.keyboard_events = 7;
    // startTracking clears the counts and sets the last input to the given times, so an event a
    // second later measures from 90 000 000 ms rather than 1 000 000 ms.
    a.startTracking(90'000, 90'000'000);
    EXPECT_TRUE(a.is_tracking);
    EXPECT_EQ(a.keyboard_events, 0u);
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 90'001, 90'001'000), std::nullopt);
}

}  // namespace
}  // namespace kelvora::core
