#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora::test {

/// True when the services the tests use (X server, secret service) must be present, as under
/// scripts/with-test-services.sh, which sets KELVORA_REQUIRE_SERVICES: a missing service then fails
/// the test instead of skipping it.
inline bool servicesRequired() {
    const char* value = std::getenv("KELVORA_REQUIRE_SERVICES");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

/// Sets (or, with nullopt, removes) one environment variable and restores the old value on
/// destruction. Only for single-threaded test code.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) {
            m_old = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace kelvora::test

/// Skips the current test when `available` is false, unless services are required: then it fails.
#define KELVORA_NEEDS_SERVICE(available, what)                                                          \
    do {                                                                                                \
        if (!(available)) {                                                                             \
            if (::kelvora::test::servicesRequired()) {                                                  \
                FAIL() << (what) << " is missing although KELVORA_REQUIRE_SERVICES is set";             \
            }                                                                                           \
            GTEST_SKIP() << (what) << " is missing; run the tests under scripts/with-test-services.sh"; \
        }                                                                                               \
    } while (false)
