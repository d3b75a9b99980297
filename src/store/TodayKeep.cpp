/*
 * Keeps one local copy each of the last queued screenshot and the last window sample in the
 * kept_today table. Both kinds share one row layout, told apart by the kind column, and each
 * writer binds NULL to the columns of the other kind. Readers return a row of their kind taken at
 * or after a cut-off, and forget_kept_before deletes rows of both kinds before one. Every function
 * runs its statement inside guarded and returns that Result.
 */
#include "store/TodayKeep.h"

#include <SQLiteCpp/Statement.h>

#include "store/RowReader.h"

namespace kelvora::store {
namespace {

using detail::guarded;
using detail::RowReader;

// The kind values that writers store and readers filter on; a row written under another value is
// never read back.
constexpr const char* kShot = "shot";
constexpr const char* kSample = "sample";

}  // namespace

Result<void> keep_last_shot(Connection& c, const KeptShot& shot) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement q(c.db(),
                            "INSERT OR REPLACE INTO kept_today (kind, session_uuid, project_id, taken_at, "
                            "ref_id, app_name, window_title, url, image) VALUES (?1, ?2, ?3, ?4, ?5, NULL, "
                            "NULL, NULL, ?6)");
        // A shot fills ref_id with the screenshot's row id and image with the thumbnail, and
        // leaves the three sample columns NULL.
        q.bind(1, kShot);
        detail::bindText(q, 2, shot.sessionUuid);
        detail::bindText(q, 3, shot.projectId);
        q.bind(4, shot.takenAt);
        q.bind(5, shot.screenshotId);
        detail::bindText(q, 6, shot.thumbnail);
        q.exec();
        return common::success();
    });
}

Result<void> keep_last_sample(Connection& c, const KeptSample& sample) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement q(c.db(),
                            "INSERT OR REPLACE INTO kept_today (kind, session_uuid, project_id, taken_at, "
                            "ref_id, app_name, window_title, url, image) VALUES (?1, ?2, ?3, ?4, NULL, ?5, "
                            "?6, ?7, NULL)");
        q.bind(1, kSample);
        detail::bindText(q, 2, sample.sessionUuid);
        detail::bindText(q, 3, sample.projectId);
        q.bind(4, sample.takenAt);
        detail::bindText(q, 5, sample.appName);
        detail::bindText(q, 6, sample.windowTitle);
        // url is the only sample column that may be absent, so it is bound through the
        // optional-text helper.
        detail::bindOptionalText(q, 7, sample.url);
        q.exec();
        return common::success();
    });
}

// Only the first matching row is read; when none was taken at or after sinceMs, the result is an
// empty optional rather than an error.
Result<std::optional<KeptShot>> get_kept_shot(Connection& c, std::int64_t sinceMs) {
    return guarded<std::optional<KeptShot>>([&]() -> Result<std::optional<KeptShot>> {
        SQLite::Statement q(c.db(),
                            "SELECT session_uuid, project_id, taken_at, ref_id, image FROM kept_today "
                            "WHERE kind = ?1 AND taken_at >= ?2");
        q.bind(1, kShot);
        q.bind(2, sinceMs);
        if (!q.executeStep()) {
            return std::optional<KeptShot>{};
        }
        RowReader row(q);
        // KeptShot's field order differs from the SELECT list: column 3 (ref_id) becomes
        // screenshotId, then columns 0, 1 and 2, then column 4 (image) as the thumbnail.
        return std::optional<KeptShot>{
            KeptShot{row.integer(3), row.text(0), row.text(1), row.integer(2), row.text(4)}};
    });
}

Result<std::optional<KeptSample>> get_kept_sample(Connection& c, std::int64_t sinceMs) {
    return guarded<std::optional<KeptSample>>([&]() -> Result<std::optional<KeptSample>> {
        SQLite::Statement q(c.db(),
                            "SELECT session_uuid, project_id, taken_at, app_name, window_title, url FROM "
                            "kept_today WHERE kind = ?1 AND taken_at >= ?2");
        q.bind(1, kSample);
        q.bind(2, sinceMs);
        if (!q.executeStep()) {
            return std::optional<KeptSample>{};
        }
        RowReader row(q);
        // Here the SELECT list follows KeptSample's field order, and url is read back as an
        // optional.
        return std::optional<KeptSample>{KeptSample{row.text(0), row.text(1), row.integer(2), row.text(3),
                                                    row.text(4), row.optionalText(5)}};
    });
}

// The comparison is strict, so a copy taken exactly at beforeMs stays and is still found by a
// reader that passes the same value as sinceMs.
Result<void> forget_kept_before(Connection& c, std::int64_t beforeMs) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement q(c.db(), "DELETE FROM kept_today WHERE taken_at < ?1");
        q.bind(1, beforeMs);
        q.exec();
        return common::success();
    });
}

// True when at least one queued row has this id: executeStep reports whether a row came back.
Result<bool> is_screenshot_queued(Connection& c, std::int64_t id) {
    return guarded<bool>([&]() -> Result<bool> {
        SQLite::Statement q(c.db(), "SELECT 1 FROM pending_screenshots WHERE id = ?1");
        q.bind(1, id);
        return q.executeStep();
    });
}

}  // namespace kelvora::store
