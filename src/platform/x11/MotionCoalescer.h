#pragma once

#include <cstdint>
#include <optional>

namespace kelvora::platform::x11 {

/// Pointer travel along each axis (sums of magnitudes, never negative).
struct Travel {
    std::int64_t dx = 0;
    std::int64_t dy = 0;
};

/// Gathers pointer motion into short windows, so that the same movement yields the same travel
/// whether the device reports it 125 or 1000 times a second. A window opens with its first motion
/// and holds every motion of the next `windowMs` milliseconds of event time (X server time, which
/// wraps after 49 days: only differences are used).
class MotionCoalescer {
public:
    explicit MotionCoalescer(std::uint32_t windowMs = 16) : m_windowMs(windowMs) {}

    /// Adds one motion reported at `timeMs`. When it falls after the open window, that window is
    /// closed and returned, and the motion opens the next one.
    std::optional<Travel> add(std::int64_t dx, std::int64_t dy, std::uint32_t timeMs) {
        std::optional<Travel> closed;
        if (m_open && static_cast<std::uint32_t>(timeMs - m_start) >= m_windowMs) {
            closed = flush();
        }
        if (!m_open) {
            m_open = true;
            m_start = timeMs;
        }
        m_travel.dx += magnitude(dx);
        m_travel.dy += magnitude(dy);
        return closed;
    }

    /// Closes the open window and returns its travel; empty when none is open.
    std::optional<Travel> flush() {
        if (!m_open) {
            return std::nullopt;
        }
        m_open = false;
        const Travel travel = m_travel;
        m_travel = {};
        return travel;
    }

    bool open() const { return m_open; }
    std::uint32_t windowMs() const { return m_windowMs; }

private:
    static std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

    std::uint32_t m_windowMs;
    bool m_open = false;
    std::uint32_t m_start = 0;
    Travel m_travel;
};

}  // namespace kelvora::platform::x11
