#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "store/Database.h"
#include "store/Records.h"

/// What the day view shows besides the sessions: a local copy of the last screenshot (a small
/// thumbnail) and of the last window sample, each as it was queued. The upload removes queued
/// screenshots and the samples of delivered sessions, so these copies are what lets the user see
/// what was recorded after that. They are kept only for the day they were taken: readers ask for
/// "since local midnight", forget_kept_before drops older ones, and a sign-out drops them all
/// (clear_account_rows). Nothing of this is ever sent anywhere.
namespace kelvora::store {

using common::Result;

/// The copy of the last queued screenshot.
struct KeptShot {
    /// Row id of the queued screenshot in `pending_screenshots` (gone once uploaded).
    std::int64_t screenshotId = 0;
    std::string sessionUuid;
    std::string projectId;
    std::int64_t takenAt = 0;  ///< epoch ms, the queued row's timestamp
    std::string thumbnail;     ///< base64 WebP, small
    bool operator==(const KeptShot&) const = default;
};

/// The copy of the last window sample, with the values written to `activity_logs`.
struct KeptSample {
    std::string sessionUuid;
    std::string projectId;
    std::int64_t takenAt = 0;  ///< epoch ms
    std::string appName;
    std::string windowTitle;
    std::optional<std::string> url;
    bool operator==(const KeptSample&) const = default;
};

/// Replace the kept copy of its kind.
Result<void> keep_last_shot(Connection& c, const KeptShot& shot);
Result<void> keep_last_sample(Connection& c, const KeptSample& sample);
/// The kept copy taken at or after `sinceMs`, if any.
Result<std::optional<KeptShot>> get_kept_shot(Connection& c, std::int64_t sinceMs);
Result<std::optional<KeptSample>> get_kept_sample(Connection& c, std::int64_t sinceMs);
/// Drops the copies taken before `beforeMs` (a new day).
Result<void> forget_kept_before(Connection& c, std::int64_t beforeMs);

/// Whether the screenshot with row id `id` still waits for upload.
Result<bool> is_screenshot_queued(Connection& c, std::int64_t id);

}  // namespace kelvora::store
