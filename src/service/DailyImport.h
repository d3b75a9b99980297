#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "service/ApiClient.h"

namespace kelvora::service {

/// The import of today's sessions from the service, merged into the local store: a session without
/// a local row is inserted as done; a local row is overwritten only by a strictly longer service
/// copy; nothing local is ever deleted. An imported session never becomes the running session here:
/// one the service holds as running is stored as ended at its last known end. Imports run one at a time,
/// since two at once could insert the same session twice. The sessions are merged only while the account the
/// import asked for is still the signed-in one. Thread-safe; the host and the API client must outlive it.
class DailyImport {
public:
    DailyImport(SessionHost& host, ApiClient& api) : m_host(host), m_api(api) {}

    /// Runs one import on the calling thread. Failures end it with at most one line on standard
    /// error.
    void run();

    /// Merges `received` into the store by the rules above, `now` standing for the end of a
    /// session still open here; run() runs it inside the account's transaction.
    static void merge(store::Connection& conn, const std::vector<store::SyncSession>& received,
                      std::int64_t now);

private:
    SessionHost& m_host;
    ApiClient& m_api;
    std::mutex m_mutex;
};

/// The service's answer with today's sessions, read; empty when it is not JSON or one element is
/// invalid. Pure; any bytes are accepted.
std::optional<std::vector<store::SyncSession>> readTodaySessions(std::string_view body);

}  // namespace kelvora::service
