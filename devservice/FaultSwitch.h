#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::devservice {

/// When a fault acts on a request.
enum class FaultPhase {
    Request,  ///< before the request is served: a refused request changes nothing
    Answer,   ///< after it was served, before its answer is written: the service kept its effect
};

/// One armed fault: the next `remaining` requests matching `method` and `path` are delayed by
/// `delayMs` and, unless `status` is 0, answered with `status` (and `body`, when set, as it is)
/// instead of being served (Request phase) or instead of their real answer (Answer phase).
struct FaultRule {
    std::string method;  ///< upper case; "*" matches every method
    std::string path;    ///< exact request path; a trailing '*' matches by prefix
    std::int64_t remaining = 1;
    int status = 503;
    std::int64_t delayMs = 0;
    FaultPhase phase = FaultPhase::Request;
    std::optional<std::string> body;  ///< raw answer body; none: a JSON error object
    std::string contentType = "text/plain";
};

/// What to do with one request.
struct FaultAction {
    int status = 0;  ///< 0: serve the request (or keep its answer) after the delay
    std::int64_t delayMs = 0;
    std::optional<std::string> body;
    std::string contentType;
};

/// The armed faults, shared by all request threads. Thread-safe.
class FaultSwitch {
public:
    void add(FaultRule rule);
    void clear();
    /// Rules that still have requests left to fail, in the order they were armed.
    std::vector<FaultRule> rules() const;
    /// Consumes one use of the first armed rule of `phase` matching the request, if any.
    std::optional<FaultAction> take(const std::string& method, const std::string& path, FaultPhase phase);

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
};

}  // namespace kelvora::devservice
