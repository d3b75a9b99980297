#pragma once

#include <chrono>
#include <cstdint>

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
};

/// The wall clock.
class SystemClock final : public Clock {
public:
    std::int64_t nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace kelvora::ports
