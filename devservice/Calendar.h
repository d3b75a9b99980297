#pragma once

#include <cstdint>
#include <optional>

namespace kelvora::devservice {

/// Day and week boundaries of the service's local time: a fixed offset from UTC when one is
/// given, otherwise the process time zone (TZ, else the system setting). Thread-safe.
class Calendar {
public:
    /// `utcOffsetMinutes`: local time = UTC + offset; empty = process time zone.
    explicit Calendar(std::optional<int> utcOffsetMinutes = std::nullopt)
        : m_offsetMinutes(utcOffsetMinutes) {}

    /// Epoch ms of the local midnight that starts the day containing `epochMs`.
    std::int64_t startOfDay(std::int64_t epochMs) const;
    /// Epoch ms of the local midnight that starts the following day.
    std::int64_t startOfNextDay(std::int64_t epochMs) const;
    /// Epoch ms of Monday 00:00 local time of the week containing `epochMs`.
    std::int64_t startOfWeek(std::int64_t epochMs) const;

private:
    /// Local midnight `dayShift` days from the day containing `epochMs`; `toMonday` first moves
    /// back to that week's Monday.
    std::int64_t localMidnight(std::int64_t epochMs, int dayShift, bool toMonday) const;

    std::optional<int> m_offsetMinutes;
};

}  // namespace kelvora::devservice
