#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "store/Database.h"
#include "store/Records.h"

/// What the upload pass reads from the queue and what it writes back once the service accepted it.
/// The pending sessions themselves are read with get_pending_sessions_for_account (Sessions.h).
namespace kelvora::store {

using common::Result;

/// Queued screenshots that may be uploaded under the account `userUuid` (without one: only those of
/// sessions with no recorded owner). See get_pending_sessions_for_account.
Result<std::int64_t> count_pending_screenshots_for_account(Connection& c,
                                                           const std::optional<std::string>& userUuid);
/// Up to `limit` of those screenshots with a row id above `afterId`, in row-id order: the upload reads
/// the queue in such batches, so its memory does not grow with the queue.
Result<std::vector<PendingScreenshot>> get_pending_screenshots_after(
    Connection& c, std::int64_t afterId, std::int64_t limit, const std::optional<std::string>& userUuid);

/// What the service accepted in one upload pass, in one transaction: each session of
/// `doneSessionUuids` is marked done and loses its activity records, each screenshot of
/// `uploadedScreenshotIds` is deleted, and owner records nothing refers to any more go. A failing
/// statement skips only its item; a failing BEGIN or COMMIT is returned (and rolled back).
Result<void> apply_upload_results(Connection& c, const std::vector<std::string>& doneSessionUuids,
                                  const std::vector<std::int64_t>& uploadedScreenshotIds);

}  // namespace kelvora::store
