#pragma once

#include <atomic>
#include <cstdint>

#include "ports/Clock.h"

namespace kelvora::platform {

/// A clock that tests move by hand. Thread-safe.
///
/// advance() is time passing: both the wall clock and the boot clock move. set() is a correction of
/// the wall clock only (as by NTP or the user); the boot clock stays where it is.
class FakeClock final : public ports::Clock {
public:
    explicit FakeClock(std::int64_t startMs = 1'700'000'000'000) : m_now(startMs) {}
    std::int64_t nowMs() const override { return m_now.load(); }
    std::int64_t sinceBootMs() const override { return m_boot.load(); }
    void set(std::int64_t ms) { m_now.store(ms); }
    void advance(std::int64_t ms) {
        m_boot.fetch_add(ms);
        m_now.fetch_add(ms);
    }

private:
    std::atomic<std::int64_t> m_now;
    std::atomic<std::int64_t> m_boot{3'600'000};
};

}  // namespace kelvora::platform
