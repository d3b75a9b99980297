#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "store/Database.h"
#include "store/Records.h"

/// Every operation on the `sessions` table. Each runs on the caller's open connection, returns the
/// database error unchanged and never retries. "now" and local midnight come from the connection's
/// clock and the system time zone.
namespace kelvora::store {

using common::Result;

/// Inserts a new active, pending session with a fresh lower-case v4 uuid and start time now.
Result<void> start_session(Connection& c, std::string_view projectId, std::string_view projectType,
                           std::int64_t durationMinutes, const std::optional<std::string>& targetName);
/// Ends the active sessions of one project at now.
Result<void> stop_session(Connection& c, std::string_view projectId);
/// Ends every active session at now.
Result<void> stop_all_active_sessions(Connection& c);
/// The session split, in one transaction: ends the active sessions of `currentProjectId` and of
/// `runningProjectId` (the running session's project, when it differs) and starts a new "Project"
/// session for `currentProjectId`. On failure nothing changes.
Result<void> split_session(Connection& c, std::string_view currentProjectId,
                           std::string_view runningProjectId);
/// Ends every session a previous run left active at its last heartbeat (its end time, or its start
/// time when it never had one), so time the program was not running is never booked.
Result<void> close_stale_sessions(Connection& c);
/// Heartbeat: end time = now, counts stored as given.
Result<void> update_session_heartbeat(Connection& c, std::int64_t id, std::int64_t keyboardEvents,
                                      std::int64_t mouseEvents);
Result<std::optional<Session>> get_active_session(Connection& c, std::string_view projectId);
Result<std::optional<Session>> get_global_active_session(Connection& c);
Result<std::optional<Session>> get_session_by_uuid(Connection& c, std::string_view uuid);
/// Pending sessions in row order, active ones included.
Result<std::vector<Session>> get_pending_sessions(Connection& c);
/// Pending sessions in row order that may be sent under the account `userUuid`: those recorded for
/// that account and those without a recorded owner (without an account: only the latter). A
/// sign-out records the owner of what it leaves undelivered (clear_account_data). A row that cannot
/// be read is left out (and logged), so it never holds back the others.
Result<std::vector<Session>> get_pending_sessions_for_account(Connection& c,
                                                              const std::optional<std::string>& userUuid);
/// Net seconds of "Project" sessions of `projectId` that started today (local midnight on).
Result<std::int64_t> get_today_total_time(Connection& c, std::string_view projectId);
Result<void> create_imported_session(Connection& c, const SyncSession& s);
Result<void> update_imported_session(Connection& c, const SyncSession& s);
/// Adds an idle answer to the project's most recently started session: idle and deducted seconds
/// (negative values count as 0; the sums saturate at the 64-bit maximum). The row becomes pending
/// again, so an answer given after its delivery is sent too; its recorded owner is kept.
Result<void> adjust_latest_session_idle(Connection& c, std::string_view projectId, std::int64_t idleSeconds,
                                        std::int64_t deductedSeconds);
Result<void> mark_session_done(Connection& c, std::string_view uuid);
/// Distinct break policy ids of break sessions that started at or after `sinceMs`.
Result<std::vector<std::string>> list_break_policy_ids_since(Connection& c, std::int64_t sinceMs);
/// Net seconds of locally tracked ("Project") sessions of `projectId` after `sinceMs`: a session
/// that began earlier counts from `sinceMs` on, a running one up to now.
Result<std::int64_t> get_tracked_seconds_since(Connection& c, std::string_view projectId,
                                               std::int64_t sinceMs);

/// One break policy taken since a given instant, with the seconds its sessions lasted (a running
/// break up to now).
struct BreakUsage {
    std::string policyId;
    std::int64_t seconds = 0;
    bool operator==(const BreakUsage&) const = default;
};
/// The breaks started at or after `sinceMs`, one entry per policy id in the order first taken.
Result<std::vector<BreakUsage>> list_break_usage_since(Connection& c, std::int64_t sinceMs);

/// Every session, of any type, that started at or after `sinceMs`, ended at or after it, or is
/// active: what happened since then, ordered by start time (then row id). Read only.
Result<std::vector<Session>> get_sessions_touching(Connection& c, std::int64_t sinceMs);

}  // namespace kelvora::store
