/*
 * Implements the session operations on the `sessions` table, each wrapped in `guarded` so that
 * SQLite exceptions and ReadErrors come back as an Error instead of escaping. Reads share the
 * column list `kSelectSession`, and `readSession` maps its columns into a Session by position. The
 * time totals turn rows into net seconds through `netSeconds` and add them with saturating
 * arithmetic. `split_session` chains `stop_session` and `start_session` inside one IMMEDIATE
 * transaction, turning each inner Error back into an exception so that the whole split is rolled
 * back. The heartbeat, the global active lookup and the time totals get their statements through
 * `c.prepared`; the other operations build a new statement on each call.
 */
#include "store/Sessions.h"

#include <SQLiteCpp/Statement.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/LocalTime.h"
#include "common/Log.h"
#include "store/Ownership.h"
#include "store/RowReader.h"

namespace kelvora::store {
namespace {

using detail::guarded;
using detail::RowReader;

// The column order here is the order `readSession` reads by index, so adding or moving a column
// means changing both. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kSelectSession =
    "SELECT id, uuid, project_id, project_type, start_time, end_time, is_active, idle_seconds, "
    "deducted_seconds, status, keyboard_events, mouse_events, duration_minutes, target_name FROM sessions ";

// uuid_generate_random yields a random (version 4) uuid; its lower-case text form is 36 characters
// plus the terminating NUL, hence 37 bytes.
std::string newUuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<char, 37> text{};
    uuid_unparse_lower(raw, text.data());
    return std::string(text.data());
}

// Reads by index in `kSelectSession` order. The strict accessors throw a ReadError on NULL or
// wrongly typed values, for example a NULL keyboard_events. Idle and deducted seconds use
// `saturatingInteger` so that rows whose sums became reals still read.
Session readSession(SQLite::Statement& query) {
    RowReader row(query);
    Session s;
    s.id = row.optionalInteger(0);
    s.uuid = row.text(1);
    s.projectId = row.text(2);
    s.projectType = row.text(3);
    s.startTime = row.integer(4);
    s.endTime = row.optionalInteger(5);
    s.isActive = row.flag(6);
    s.idleSeconds = row.saturatingInteger(7);
    s.deductedSeconds = row.saturatingInteger(8);
    s.status = row.text(9);
    s.keyboardEvents = row.integer(10);
    s.mouseEvents = row.integer(11);
    s.durationMinutes = row.integer(12);
    s.targetName = row.optionalText(13);
    return s;
}

// Steps once: no row gives nullopt, and any further rows are ignored.
std::optional<Session> firstSession(SQLite::Statement& query) {
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return readSession(query);
}

/// Whole seconds a row adds to today's total. Saturating, so a corrupt instant cannot overflow.
std::int64_t netSeconds(std::int64_t start, std::optional<std::int64_t> end, std::int64_t deducted) {
    // Example: start 1000, end 61500 gives 60500 ms, truncated to 60 s; with 15 deducted the
    // result is 45. A missing end, or one not after start, counts 0 elapsed, and a deduction
    // larger than the elapsed time clamps to 0 rather than going negative.
    std::int64_t elapsed = 0;
    if (end && *end > start) {
        std::int64_t diff = 0;
        // An end far after a very negative start would overflow the subtraction, so the difference
        // is clamped to the maximum before it is converted to seconds.
        if (__builtin_sub_overflow(*end, start, &diff)) {
            diff = std::numeric_limits<std::int64_t>::max();
        }
        elapsed = diff / 1000;
    }
    std::int64_t net = 0;
    // The subtraction overflows only with an extreme negative deduction, which would push the
    // result past the maximum, so it saturates there.
    if (__builtin_sub_overflow(elapsed, deducted, &net)) {
        net = deducted < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return net < 0 ? 0 : net;
}

}  // namespace

Result<void> start_session(Connection& c, std::string_view projectId, std::string_view projectType,
                           std::int64_t durationMinutes, const std::optional<std::string>& targetName) {
    return guarded<void>([&]() -> Result<void> {
        // The uuid is created before the insert so it can be logged together with the other
        // values.
        const std::string uuid = newUuid();
        log::console("DB: Starting session for project " + std::string(projectId) + ", type " +
                     std::string(projectType) + ", duration " + std::to_string(durationMinutes) + ", uuid " +
                     uuid);
        // The new row starts active and pending, with zeroed idle, deducted and event counts; its
        // start time is the connection clock in milliseconds.
        SQLite::Statement insert(
            c.db(),
            "INSERT INTO sessions (uuid, project_id, project_type, duration_minutes, target_name, "
            "start_time, is_active, idle_seconds, deducted_seconds, status, keyboard_events, "
            "mouse_events) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 0, 0, 'pending', 0, 0)");
        insert.bind(1, uuid);
        detail::bindText(insert, 2, projectId);
        detail::bindText(insert, 3, projectType);
        insert.bind(4, durationMinutes);
        detail::bindOptionalText(insert, 5, targetName);
        insert.bind(6, c.clock().nowMs());
        insert.exec();
        return common::success();
    });
}

Result<void> stop_session(Connection& c, std::string_view projectId) {
    return guarded<void>([&]() -> Result<void> {
        log::console("DB: Stopping session for project " + std::string(projectId));
        SQLite::Statement update(
            c.db(),
            "UPDATE sessions SET is_active = 0, end_time = ?1 WHERE project_id = ?2 AND is_active = 1");
        update.bind(1, c.clock().nowMs());
        detail::bindText(update, 2, projectId);
        // Every active row of the project is ended, not just one; finding no row still counts as
        // success.
        const int changed = update.exec();
        log::console("DB: Stopped " + std::to_string(changed) + " sessions");
        return common::success();
    });
}

Result<void> stop_all_active_sessions(Connection& c) {
    return guarded<void>([&]() -> Result<void> {
        log::console("DB: Stopping all active sessions");
        SQLite::Statement update(c.db(),
                                 "UPDATE sessions SET is_active = 0, end_time = ?1 WHERE is_active = 1");
        // All active rows of every project and type get the same end instant.
        update.bind(1, c.clock().nowMs());
        const int changed = update.exec();
        log::console("DB: Stopped " + std::to_string(changed) + " sessions totally");
        return common::success();
    });
}

Result<void> split_session(Connection& c, std::string_view currentProjectId,
                           std::string_view runningProjectId) {
    // The inner operations catch their own exceptions and return an Error. Rethrowing here is what
    // lets `inTransaction` see the failure and roll back the earlier stop.
    auto step = [](const Result<void>& r) {
        if (!r) {
            throw std::runtime_error(r.message());
        }
    };
    // BEGIN IMMEDIATE takes the write lock at the start, so no other writer can slip in between
    // the stops and the new start.
    return detail::inTransaction(c.db(), "BEGIN IMMEDIATE", [&] {
        step(stop_session(c, currentProjectId));
        // A running session of another project (left active by an import or an earlier version)
        // would otherwise stay the first active row and be split on every pass.
        if (runningProjectId != currentProjectId) {
            step(stop_session(c, runningProjectId));
        }
        // The new session is always of the project type, with no planned duration and no target.
        step(start_session(c, currentProjectId, kTypeProject, 0, std::nullopt));
    });
}

Result<void> close_stale_sessions(Connection& c) {
    return guarded<void>([&]() -> Result<void> {
        // A row that already has a heartbeat keeps that end time; one without an end gets its
        // start time and so adds no time. Since every active row is closed, calling this after
        // `start_session` would also end the new session.
        SQLite::Statement update(
            c.db(),
            "UPDATE sessions SET is_active = 0, end_time = COALESCE(end_time, start_time) "
            "WHERE is_active = 1");
        const int changed = update.exec();
        log::console("DB: Closed " + std::to_string(changed) + " sessions left running by an earlier run");
        return common::success();
    });
}

Result<void> update_session_heartbeat(Connection& c, std::int64_t id, std::int64_t keyboardEvents,
                                      std::int64_t mouseEvents) {
    return guarded<void>([&]() -> Result<void> {
        // Matches by row id, not by `is_active`, so an already closed row still accepts it. The
        // counts overwrite the stored values instead of adding to them, and moving end_time to now
        // gives `close_stale_sessions` the last instant seen.
        auto update = c.prepared(
            "UPDATE sessions SET end_time = ?1, keyboard_events = ?2, mouse_events = ?3 WHERE id = ?4");
        update->bind(1, c.clock().nowMs());
        update->bind(2, keyboardEvents);
        update->bind(3, mouseEvents);
        update->bind(4, id);
        update->exec();
        return common::success();
    });
}

Result<std::optional<Session>> get_active_session(Connection& c, std::string_view projectId) {
    return guarded<std::optional<Session>>([&]() -> Result<std::optional<Session>> {
        SQLite::Statement query(
            c.db(), std::string(kSelectSession) + "WHERE project_id = ?1 AND is_active = 1 LIMIT 1");
        detail::bindText(query, 1, projectId);
        return firstSession(query);
    });
}

Result<std::optional<Session>> get_global_active_session(Connection& c) {
    return guarded<std::optional<Session>>([&]() -> Result<std::optional<Session>> {
        // Built once on the first call, so `c.prepared` receives the same SQL text every time; the
        // `is_active = 1` condition matches the partial index on active rows.
        static const std::string sql = std::string(kSelectSession) + "WHERE is_active = 1 LIMIT 1";
        auto query = c.prepared(sql);
        return firstSession(*query);
    });
}

Result<std::optional<Session>> get_session_by_uuid(Connection& c, std::string_view uuid) {
    return guarded<std::optional<Session>>([&]() -> Result<std::optional<Session>> {
        // The schema does not make uuid unique, so with duplicates only the first row returned is
        // used.
        SQLite::Statement query(c.db(), std::string(kSelectSession) + "WHERE uuid = ?1");
        detail::bindText(query, 1, uuid);
        return firstSession(query);
    });
}

Result<std::vector<Session>> get_pending_sessions(Connection& c) {
    return guarded<std::vector<Session>>([&]() -> Result<std::vector<Session>> {
        // A single unreadable row throws a ReadError here and the whole call returns an Error,
        // unlike the per-account variant.
        SQLite::Statement query(c.db(), std::string(kSelectSession) + "WHERE status = 'pending'");
        std::vector<Session> sessions;
        while (query.executeStep()) {
            sessions.push_back(readSession(query));
        }
        return sessions;
    });
}

Result<std::vector<Session>> get_pending_sessions_for_account(Connection& c,
                                                              const std::optional<std::string>& userUuid) {
    return guarded<std::vector<Session>>([&]() -> Result<std::vector<Session>> {
        // The ownership condition refers to parameter ?1; binding an absent account as NULL
        // selects only the rows without a recorded owner.
        SQLite::Statement query(c.db(), std::string(kSelectSession) + "WHERE status = 'pending' AND " +
                                            detail::sendableUnder("sessions.uuid", 1) + " ORDER BY id");
        detail::bindOptionalText(query, 1, userUuid);
        std::vector<Session> sessions;
        while (query.executeStep()) {
            // One row that cannot be read stays queued; it must not hold back the others.
            try {
                sessions.push_back(readSession(query));
            } catch (const detail::ReadError& e) {
                // `lenientText` reads the uuid column without throwing, so logging cannot fail on
                // the same bad row; "?" stands in when it is not readable text.
                log::consoleError("DB: Skipping unreadable pending session " +
                                  RowReader(query).lenientText(1).value_or("?") + ": " + e.what());
            }
        }
        return sessions;
    });
}

Result<std::int64_t> get_today_total_time(Connection& c, std::string_view projectId) {
    return guarded<std::int64_t>([&]() -> Result<std::int64_t> {
        const std::int64_t now = c.clock().nowMs();
        // Midnight is derived from the same `now` that is used for running rows, so both use one
        // instant.
        const std::int64_t midnight = common::localMidnightMs(now);
        auto query = c.prepared(
            "SELECT start_time, end_time, is_active, deducted_seconds FROM sessions "
            "WHERE project_id = ?1 AND project_type = 'Project' AND start_time >= ?2");
        detail::bindText(*query, 1, projectId);
        // Bound as decimal text: the column's INTEGER affinity makes the comparison numeric.
        query->bind(2, std::to_string(midnight));
        RowReader row(*query);
        std::int64_t total = 0;
        while (query->executeStep()) {
            const std::int64_t start = row.integer(0);
            const std::optional<std::int64_t> end =
                row.flag(2) ? std::optional<std::int64_t>(now) : row.optionalInteger(1);
            const std::int64_t net = netSeconds(start, end, row.saturatingInteger(3));
            // The total saturates at the 64-bit maximum instead of wrapping around.
            if (__builtin_add_overflow(total, net, &total)) {
                total = std::numeric_limits<std::int64_t>::max();
            }
        }
        return total;
    });
}

Result<void> create_imported_session(Connection& c, const SyncSession& s) {
    return guarded<void>([&]() -> Result<void> {
        log::console("DB: Importing session " + s.uuid);
        // Imported rows are stored as done, so they are not picked up as pending; their event
        // counts start at 0.
        SQLite::Statement insert(c.db(),
                                 "INSERT INTO sessions (uuid, project_id, project_type, duration_minutes, "
                                 "target_name, start_time, end_time, "
                                 "is_active, idle_seconds, deducted_seconds, status, keyboard_events, "
                                 "mouse_events) VALUES (?1, ?2, ?3, ?4, "
                                 "?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, 0)");
        insert.bind(1, s.uuid);
        insert.bind(2, s.projectId);
        insert.bind(3, s.projectType);
        insert.bind(4, s.durationMinutes);
        detail::bindOptionalText(insert, 5, s.targetName);
        insert.bind(6, s.startTime);
        detail::bindOptionalInteger(insert, 7, s.endTime);
        insert.bind(8, s.isActive ? 1 : 0);
        insert.bind(9, s.idleSeconds);
        insert.bind(10, s.deductedSeconds);
        // Status 'done' keeps the imported row out of the pending lists, so it is not sent again.
        insert.bind(11, "done");
        insert.exec();
        return common::success();
    });
}

Result<void> update_imported_session(Connection& c, const SyncSession& s) {
    return guarded<void>([&]() -> Result<void> {
        log::console("DB: Updating imported session " + s.uuid);
        // Updates every row with this uuid and marks it done; keyboard and mouse counts are left
        // as they are.
        SQLite::Statement update(
            c.db(),
            "UPDATE sessions SET start_time = ?1, end_time = ?2, is_active = ?3, idle_seconds = ?4, "
            "deducted_seconds = ?5, project_type = ?6, duration_minutes = ?7, target_name = ?8, "
            "status = 'done' WHERE uuid = ?9");
        update.bind(1, s.startTime);
        detail::bindOptionalInteger(update, 2, s.endTime);
        update.bind(3, s.isActive ? 1 : 0);
        update.bind(4, s.idleSeconds);
        update.bind(5, s.deductedSeconds);
        update.bind(6, s.projectType);
        update.bind(7, s.durationMinutes);
        detail::bindOptionalText(update, 8, s.targetName);
        update.bind(9, s.uuid);
        update.exec();
        return common::success();
    });
}

Result<void> adjust_latest_session_idle(Connection& c, std::string_view projectId, std::int64_t idleSeconds,
                                        std::int64_t deductedSeconds) {
    return guarded<void>([&]() -> Result<void> {
        // The sums saturate, so they stay 64-bit integers (SQLite turns an overflowing sum into a
        // real). The row becomes pending again: an answer that comes after the row was delivered
        // must still reach the service, which takes the row again by its uuid. Its owner stays.
        SQLite::Statement update(
            c.db(),
            "UPDATE sessions SET "
            "idle_seconds = CASE WHEN idle_seconds > 9223372036854775807 - ?1 THEN 9223372036854775807 "
            "ELSE idle_seconds + ?1 END, "
            "deducted_seconds = CASE WHEN deducted_seconds > 9223372036854775807 - ?2 THEN "
            "9223372036854775807 ELSE deducted_seconds + ?2 END, "
            "status = 'pending' "
            "WHERE id = (SELECT id FROM sessions WHERE project_id = ?3 ORDER BY start_time DESC LIMIT 1)");
        // Negative inputs are raised to 0; this also keeps `9223372036854775807 - ?1` in the SQL
        // from overflowing.
        update.bind(1, std::max<std::int64_t>(idleSeconds, 0));
        update.bind(2, std::max<std::int64_t>(deductedSeconds, 0));
        detail::bindText(update, 3, projectId);
        update.exec();
        return common::success();
    });
}

Result<void> mark_session_done(Connection& c, std::string_view uuid) {
    // A uuid that matches no row changes nothing.
    return detail::execWithText(c.db(), "UPDATE sessions SET status = 'done' WHERE uuid = ?1", uuid);
}

Result<std::vector<std::string>> list_break_policy_ids_since(Connection& c, std::int64_t sinceMs) {
    return guarded<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
        // For break rows project_id holds the policy id. Rows are chosen by start time, so a break
        // that began earlier and is still running is left out.
        SQLite::Statement query(
            c.db(),
            "SELECT DISTINCT project_id FROM sessions WHERE project_type = 'WorkBreakPolicy' AND "
            "start_time >= ?1");
        query.bind(1, sinceMs);
        RowReader row(query);
        std::vector<std::string> ids;
        while (query.executeStep()) {
            ids.push_back(row.text(0));
        }
        return ids;
    });
}

Result<std::int64_t> get_tracked_seconds_since(Connection& c, std::string_view projectId,
                                               std::int64_t sinceMs) {
    return guarded<std::int64_t>([&]() -> Result<std::int64_t> {
        const std::int64_t now = c.clock().nowMs();
        // Two searches, each along an index: the rows that ended after `sinceMs`, then a running row
        // whose last heartbeat is older (or that has none yet).
        auto query = c.prepared(
            "SELECT start_time, end_time, is_active, deducted_seconds FROM sessions "
            "WHERE project_id = ?1 AND project_type = 'Project' AND end_time > ?2 "
            "UNION ALL "
            "SELECT start_time, end_time, is_active, deducted_seconds FROM sessions "
            "WHERE is_active = 1 AND project_id = ?1 AND project_type = 'Project' AND "
            "(end_time IS NULL OR end_time <= ?2)");
        detail::bindText(*query, 1, projectId);
        query->bind(2, sinceMs);
        RowReader row(*query);
        std::int64_t total = 0;
        while (query->executeStep()) {
            // Example: since 1,000,000, start 400,000, end 1,600,000 counts 600,000 ms, i.e. 600
            // s, before the deduction.
            const std::int64_t start = std::max(row.integer(0), sinceMs);
            const std::optional<std::int64_t> end =
                row.flag(2) ? std::optional<std::int64_t>(now) : row.optionalInteger(1);
            const std::int64_t net = netSeconds(start, end, row.saturatingInteger(3));
            if (__builtin_add_overflow(total, net, &total)) {
                total = std::numeric_limits<std::int64_t>::max();
            }
        }
        return total;
    });
}

Result<std::vector<BreakUsage>> list_break_usage_since(Connection& c, std::int64_t sinceMs) {
    return guarded<std::vector<BreakUsage>>([&]() -> Result<std::vector<BreakUsage>> {
        const std::int64_t now = c.clock().nowMs();
        // ORDER BY id fixes the order in which policies first appear in the result.
        SQLite::Statement query(c.db(),
                                "SELECT project_id, start_time, end_time, is_active FROM sessions "
                                "WHERE project_type = 'WorkBreakPolicy' AND start_time >= ?1 ORDER BY id");
        query.bind(1, sinceMs);
        RowReader row(query);
        std::vector<BreakUsage> out;
        while (query.executeStep()) {
            std::string id = row.text(0);
            const std::optional<std::int64_t> end =
                row.flag(3) ? std::optional<std::int64_t>(now) : row.optionalInteger(2);
            // Breaks take no deduction, so the seconds are the plain elapsed time.
            const std::int64_t seconds = netSeconds(row.integer(1), end, 0);
            // Several sessions of the same policy are merged into one entry by a linear search
            // over the entries so far.
            auto same =
                std::find_if(out.begin(), out.end(), [&](const BreakUsage& u) { return u.policyId == id; });
            if (same == out.end()) {
                out.push_back({std::move(id), seconds});
            } else if (__builtin_add_overflow(same->seconds, seconds, &same->seconds)) {
                same->seconds = std::numeric_limits<std::int64_t>::max();
            }
        }
        return out;
    });
}

Result<std::vector<Session>> get_sessions_touching(Connection& c, std::int64_t sinceMs) {
    return guarded<std::vector<Session>>([&]() -> Result<std::vector<Session>> {
        // Active rows are included even when both instants are before `sinceMs`.
        SQLite::Statement query(c.db(), std::string(kSelectSession) +
                                            "WHERE start_time >= ?1 OR end_time >= ?1 OR is_active = 1 "
                                            "ORDER BY start_time, id");
        query.bind(1, sinceMs);
        std::vector<Session> sessions;
        while (query.executeStep()) {
            sessions.push_back(readSession(query));
        }
        return sessions;
    });
}

}  // namespace kelvora::store
