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
/// sign-out records the owner of what it leaves undelivered (clear_account_data).
Result<std::vector<Session>> get_pending_sessions_for_account(Connection& c,
                                                              const std::optional<std::string>& userUuid);
/// Net seconds of "Project" sessions of `projectId` that started today (local midnight on).
Result<std::int64_t> get_today_total_time(Connection& c, std::string_view projectId);
Result<void> create_imported_session(Connection& c, const SyncSession& s);
Result<void> update_imported_session(Connection& c, const SyncSession& s);
Result<void> adjust_latest_session_idle(Connection& c, std::string_view projectId, std::int64_t idleSeconds,
                                        std::int64_t deductedSeconds);
Result<void> mark_session_done(Connection& c, std::string_view uuid);
/// Distinct break policy ids of break sessions that started at or after `sinceMs`.
Result<std::vector<std::string>> list_break_policy_ids_since(Connection& c, std::int64_t sinceMs);

}  // namespace kelvora::store
