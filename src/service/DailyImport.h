#pragma once

#include <mutex>

#include "service/ApiClient.h"

namespace kelvora::service {

/// The import of today's sessions from the service, merged into the local store: a session without
/// a local row is inserted as done; a local row is overwritten only by a strictly longer service
/// copy; nothing local is ever deleted. Imports run one at a time, since two at once could insert
/// the same session twice. Thread-safe; the host and the API client must outlive it.
class DailyImport {
public:
    DailyImport(SessionHost& host, ApiClient& api) : m_host(host), m_api(api) {}

    /// Runs one import on the calling thread. Failures end it with at most one line on standard
    /// error.
    void run();

private:
    SessionHost& m_host;
    ApiClient& m_api;
    std::mutex m_mutex;
};

}  // namespace kelvora::service
