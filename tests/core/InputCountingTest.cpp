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
        constexpr std::uint64_t kThen = 1'700'000'000;
        InputActivity a(kThen);
        a.is_tracking = true;
        const auto gap = onInputEvent(a, c.event, kThen + c.secondsSincePrevious);
        EXPECT_EQ(gap, c.gap) << c.what;
        EXPECT_EQ(a.keyboard_events, c.keys) << c.what;
        EXPECT_EQ(a.mouse_events, c.mice) << c.what;
        EXPECT_EQ(a.last_input_at, kThen + c.secondsSincePrevious) << c.what << ": every event refreshes";
    }
}

TEST(InputCountingTest, NothingChangesWhileNotTracking) {
    InputActivity a(100);
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1000), std::nullopt);
    EXPECT_EQ(a.keyboard_events, 0u);
    EXPECT_EQ(a.last_input_at, 100u);
}

TEST(InputCountingTest, ClockGoingBackIsNoGap) {
    InputActivity a(10'000);
    a.is_tracking = true;
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 5'000), std::nullopt);
    EXPECT_EQ(a.last_input_at, 5'000u);
    EXPECT_EQ(a.keyboard_events, 1u);
}

TEST(InputCountingTest, TwoQuickEventsAfterALongGapReportOneGap) {
    InputActivity a(1'000);
    a.is_tracking = true;
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1'600), 600u);
    EXPECT_EQ(onInputEvent(a, {T::KeyDown}, 1'600), std::nullopt);
    EXPECT_EQ(a.keyboard_events, 2u);
}

}  // namespace
}  // namespace kelvora::core
