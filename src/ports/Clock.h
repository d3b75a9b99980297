#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kelvora::ports {

/// Source of the current instant. Core, store and service code read time only through this port,
/// so tests can drive it (FakeClock) while local calendar questions still follow the system time
/// zone (TZ), see LocalTime.h.
class Clock {
public:
    virtual ~Clock() = default;
    /// Milliseconds since the Unix epoch (UTC), truncated.
    virtual std::int64_t nowMs() const = 0;
    /// Whole seconds since the Unix epoch.
    std::int64_t nowSeconds() const { return nowMs() / 1000; }
    /// Milliseconds on a clock that only moves forward and keeps counting while the machine sleeps
    /// (CLOCK_BOOTTIME on Linux): for lengths of time, such as idle gaps, that a correction of the wall
    /// clock must not change.
    virtual std::int64_t sinceBootMs() const = 0;
};

/// The wall clock.
class SystemClock final : public Clock {
public:
    std::int64_t nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t sinceBootMs() const override {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    }
};

}  // namespace kelvora::ports
