#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::devservice {

/// One armed fault: the next `remaining` requests matching `method` and `path` are delayed by
/// `delayMs` and, unless `status` is 0, answered with `status` instead of being served.
struct FaultRule {
    std::string method;  ///< upper case; "*" matches every method
    std::string path;    ///< exact request path; a trailing '*' matches by prefix
    std::int64_t remaining = 1;
    int status = 503;
    std::int64_t delayMs = 0;
};

/// What to do with one request.
struct FaultAction {
    int status = 0;  ///< 0: serve the request normally after the delay
    std::int64_t delayMs = 0;
};

/// The armed faults, shared by all request threads. Thread-safe.
class FaultSwitch {
public:
    void add(FaultRule rule);
    void clear();
    /// Rules that still have requests left to fail, in the order they were armed.
    std::vector<FaultRule> rules() const;
    /// Consumes one use of the first armed rule matching the request, if any.
    std::optional<FaultAction> take(const std::string& method, const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
};

}  // namespace kelvora::devservice
