#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::devservice {

/// What the service remembers of one request. Deliberately no header values and no body: only
/// whether a bearer token came along, never the token.
struct RequestEntry {
    std::uint64_t seq = 0;
    std::int64_t time = 0;  ///< epoch ms
    std::string method;
    std::string path;
    int status = 0;
    bool bearer = false;
    std::optional<std::string> appSource;  ///< the "x-app-source" header
    std::size_t bodyBytes = 0;
};

/// A bounded ring of the most recent requests. Thread-safe.
class RequestLog {
public:
    explicit RequestLog(std::size_t capacity) : m_capacity(capacity) {}

    void record(RequestEntry entry);
    std::vector<RequestEntry> snapshot() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    std::uint64_t m_nextSeq = 1;
    std::deque<RequestEntry> m_entries;
};

}  // namespace kelvora::devservice
