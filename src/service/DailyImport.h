#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "service/ApiClient.h"

namespace kelvora::service {

/// The import of today's sessions from the service, merged into the local store: a session without
/// a local row is inserted as done; a local row is overwritten only by a strictly longer service
/// copy; nothing local is ever deleted. Imports run one at a time, since two at once could insert
/// the same session twice. The sessions are merged only while the account the import asked for is
/// still the signed-in one. Thread-safe; the host and the API client must outlive it.
class DailyImport {
public:
    DailyImport(SessionHost& host, ApiClient& api) : m_host(host), m_api(api) {}

    /// Runs one import on the calling thread. Failures end it with at most one line on standard
    /// error.
    void run();

private:
    /// Merges `received` into the store; runs inside the account's transaction.
    static void merge(store::Connection& conn, const std::vector<store::SyncSession>& received,
                      std::int64_t now);

    SessionHost& m_host;
    ApiClient& m_api;
    std::mutex m_mutex;
};

}  // namespace kelvora::service
