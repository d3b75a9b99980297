#include "service/DailyImport.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/Log.h"
#include "service/RecordJson.h"
#include "store/Accounts.h"
#include "store/Sessions.h"

namespace kelvora::service {
namespace {

/// a - b, clamped to the 64-bit range, so corrupt instants cannot overflow.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace

void DailyImport::run() {
    std::lock_guard lock(m_mutex);

    // The account the import is for: its sessions are merged only while it is still signed in.
    std::optional<std::string> account;
    if (auto conn = m_host.openDb()) {
        if (auto uuid = store::get_user_uuid(*conn)) {
            account = std::move(*uuid);
        }
    }
    if (!account) {
        log::consoleError("Monitor: Fetch daily sessions error: " + std::string(kUserNotFound));
        return;
    }

    auto response = m_api.request("GET", "/desktop/sessions/today", std::nullopt, RequestOptions{account});
    if (!response) {
        log::consoleError("Monitor: Fetch daily sessions error: " + response.message());
        return;
    }
    if (!response->success()) {
        log::consoleError("Monitor: Failed to fetch daily sessions. Status: " + response->statusText());
        return;
    }
    auto received = readTodaySessions(response->body);
    if (!received) {
        return;
    }
    log::console("Monitor: Fetched " + std::to_string(received->size()) + " sessions from server.");

    auto conn = m_host.openDb();
    if (!conn) {
        return;
    }
    const std::int64_t now = conn->clock().nowMs();
    auto merged = store::with_account_transaction(*conn, *account, [&] { merge(*conn, *received, now); });
    if (merged && !*merged) {
        log::consoleError("Monitor: The signed-in account changed; today's sessions were not imported.");
    }
}

std::optional<std::vector<store::SyncSession>> readTodaySessions(std::string_view body) {
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    auto received = syncSessionsFromJson(parsed);
    if (!received) {
        return std::nullopt;
    }
    return std::move(received).value();
}

void DailyImport::merge(store::Connection& conn, const std::vector<store::SyncSession>& received,
                        std::int64_t now) {
    for (const store::SyncSession& remote : received) {
        auto local = store::get_session_by_uuid(conn, remote.uuid);
        if (!local) {
            continue;
        }
        if (!local->has_value()) {
            // A session the service holds as running is running on another device (or ran here
            // before this folder was cleared): it is kept as what is known of it, up to its last
            // end the service has, and never as this timer's running session, which would count it
            // on and end it when the timer here stops.
            store::SyncSession copy = remote;
            if (copy.isActive) {
                copy.isActive = false;
                copy.endTime = remote.endTime.value_or(remote.startTime);
            }
            (void)store::create_imported_session(conn, copy);
            continue;
        }
        const store::Session& mine = **local;
        // A session still open here counts up to now; a service copy without an end counts 0, so
        // it never replaces a local row.
        const std::int64_t localMs = saturatingSub(mine.endTime.value_or(now), mine.startTime);
        const std::int64_t remoteMs = remote.endTime ? saturatingSub(*remote.endTime, remote.startTime) : 0;
        if (remoteMs > localMs) {
            // Only a session that runs here already may go on running.
            store::SyncSession copy = remote;
            copy.isActive = remote.isActive && mine.isActive;
            (void)store::update_imported_session(conn, copy);
        }
    }
}

}  // namespace kelvora::service
