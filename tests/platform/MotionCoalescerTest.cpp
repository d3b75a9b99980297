#include "platform/x11/MotionCoalescer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/InputCounting.h"

namespace kelvora::platform::x11 {
namespace {

/// Mouse actions counted for a straight movement of `pixelsPerSecond` lasting `ms`, reported `hz`
/// times a second in whole pixels, through the coalescer and the counting threshold.
std::uint64_t countedActions(int hz, int pixelsPerSecond, int ms) {
    MotionCoalescer coalescer;
    std::uint64_t counted = 0;
    const auto apply = [&](const std::optional<Travel>& travel) {
        if (travel && static_cast<std::uint64_t>(travel->dx + travel->dy) >= core::kMouseTravelThreshold) {
            ++counted;
        }
    };
    std::int64_t reported = 0;
    const int events = ms * hz / 1000;
    for (int i = 1; i <= events; ++i) {
        const std::int64_t position = static_cast<std::int64_t>(i) * pixelsPerSecond / hz;
        const auto time = static_cast<std::uint32_t>(i * 1000 / hz);
        apply(coalescer.add(position - reported, 0, time));
        reported = position;
    }
    apply(coalescer.flush());
    return counted;
}

TEST(MotionCoalescerTest, TheSameMovementCountsAlikeAt125HzAnd1kHz) {
    // A slow drift (8 px per window) counts nothing at either rate.
    EXPECT_EQ(countedActions(125, 500, 1000), 0u);
    EXPECT_EQ(countedActions(1000, 500, 1000), 0u);
    // Faster movements, each for one second.
    for (const int speed : {1500, 3000, 6000}) {
        const std::uint64_t slowMouse = countedActions(125, speed, 1000);
        const std::uint64_t fastMouse = countedActions(1000, speed, 1000);
        SCOPED_TRACE(speed);
        EXPECT_GT(fastMouse, 0u);
        // Window edges fall differently, so allow one window in ten.
        EXPECT_NEAR(static_cast<double>(fastMouse), static_cast<double>(slowMouse),
                    static_cast<double>(slowMouse) / 10 + 1);
    }
    // Per-event thresholds would count nothing at 1 kHz for 3000 px/s (3 px per event).
    EXPECT_GE(countedActions(1000, 3000, 1000), 50u);
}

TEST(MotionCoalescerTest, WindowsGatherTravelOfBothDirectionsAndCloseOnTime) {
    MotionCoalescer c(16);
    EXPECT_FALSE(c.add(5, -3, 1000));
    EXPECT_FALSE(c.add(-5, 3, 1015));
    const auto closed = c.add(1, 1, 1016);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->dx, 10);
    EXPECT_EQ(closed->dy, 6);
    const auto last = c.flush();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->dx, 1);
    EXPECT_FALSE(c.flush());
    // Server time wraps after 2^32 ms.
    EXPECT_FALSE(c.add(1, 0, 0xFFFFFFF0U));
    EXPECT_TRUE(c.add(1, 0, 0x00000010U));
}

}  // namespace
}  // namespace kelvora::platform::x11
