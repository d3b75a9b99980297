#pragma once

#include <atomic>
#include <cstdint>

#include "ports/Clock.h"

namespace kelvora::platform {

/// A clock that tests move by hand. Thread-safe.
class FakeClock final : public ports::Clock {
public:
    explicit FakeClock(std::int64_t startMs = 1'700'000'000'000) : m_now(startMs) {}
    std::int64_t nowMs() const override { return m_now.load(); }
    void set(std::int64_t ms) { m_now.store(ms); }
    void advance(std::int64_t ms) { m_now.fetch_add(ms); }

private:
    std::atomic<std::int64_t> m_now;
};

}  // namespace kelvora::platform
