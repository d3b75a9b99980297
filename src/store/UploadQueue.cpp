/*
 * Reads queued screenshots for the upload pass and writes back what the service accepted. Both
 * readers append a predicate built by sendableUnder on the session column, which limits rows to
 * what may be sent under the given account. apply_upload_results wraps the per-item updates and
 * the owner cleanup in one deferred transaction and discards each item's own result.
 */
#include "store/UploadQueue.h"

#include <SQLiteCpp/Statement.h>

#include "store/Activity.h"
#include "store/Ownership.h"
#include "store/RowReader.h"
#include "store/Sessions.h"

namespace kelvora::store {

using detail::guarded;
using detail::RowReader;

// count(*) always yields exactly one row, so the result of executeStep is not checked before
// column 0 is read.
Result<std::int64_t> count_pending_screenshots_for_account(Connection& c,
                                                           const std::optional<std::string>& userUuid) {
    return guarded<std::int64_t>([&]() -> Result<std::int64_t> {
        SQLite::Statement query(c.db(), "SELECT count(*) FROM pending_screenshots p WHERE " +
                                            detail::sendableUnder("p.session_uuid", 1));
        detail::bindOptionalText(query, 1, userUuid);
        query.executeStep();
        return RowReader(query).integer(0);
    });
}

Result<std::vector<PendingScreenshot>> get_pending_screenshots_after(
    Connection& c, std::int64_t afterId, std::int64_t limit, const std::optional<std::string>& userUuid) {
    return guarded<std::vector<PendingScreenshot>>([&]() -> Result<std::vector<PendingScreenshot>> {
        // The sendableUnder predicate takes parameter 3 because ?1 and ?2 are already used by the
        // id bound and the limit. Passing the highest id of one batch as afterId of the next call
        // pages through the queue without skipping or repeating a row.
        SQLite::Statement query(c.db(),
                                "SELECT p.id, p.session_uuid, p.project_id, p.timestamp, p.image_data "
                                "FROM pending_screenshots p WHERE p.id > ?1 AND " +
                                    detail::sendableUnder("p.session_uuid", 3) + " ORDER BY p.id LIMIT ?2");
        query.bind(1, afterId);
        query.bind(2, limit);
        detail::bindOptionalText(query, 3, userUuid);
        return detail::readScreenshots(query);
    });
}

// Sessions are handled before screenshots, and the owner cleanup runs last, so owners whose last
// pending item was removed in this pass are already unneeded when it runs.
Result<void> apply_upload_results(Connection& c, const std::vector<std::string>& doneSessionUuids,
                                  const std::vector<std::int64_t>& uploadedScreenshotIds) {
    SQLite::Database& db = c.db();
    return detail::inTransaction(db, "BEGIN DEFERRED", [&] {
        // A failing statement leaves its item for the next pass; the others still go through.
        for (const std::string& uuid : doneSessionUuids) {
            (void)mark_session_done(c, uuid);
            (void)delete_activity_logs_for_session(c, uuid);
        }
        // An id that is no longer queued is just a delete that matches no row.
        for (std::int64_t id : uploadedScreenshotIds) {
            (void)delete_pending_screenshot(c, id);
        }
        // An owner record is needed only while something of its session waits for upload.
        (void)guarded<void>([&]() -> Result<void> {
            // Wrapped in guarded with its result discarded, so a failure here does not stop the
            // commit of the deletions before it.
            detail::dropUnneededOwners(db);
            return common::success();
        });
    });
}

}  // namespace kelvora::store
