#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kelvora::test {

/// Sets the process's TZ (any POSIX TZ value or zone name) for the lifetime of the object and
/// restores the previous value, or its absence, after. Not thread-safe: the environment is global.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        if (const char* previous = std::getenv("TZ")) {
            m_previous = previous;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous) {
            setenv("TZ", m_previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_previous;
};

}  // namespace kelvora::test
