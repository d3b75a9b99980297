#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "store/Database.h"
#include "store/Records.h"

/// Operations on `pending_screenshots` (the queue of captured screenshots waiting for upload) and
/// `activity_logs` (the samples of the front window taken while a session runs). None of these
/// prints anything.
namespace kelvora::store {

using common::Result;

Result<void> save_pending_screenshot(Connection& c, std::string_view sessionUuid, std::string_view projectId,
                                     std::int64_t timestamp, std::string_view imageData);
Result<std::vector<PendingScreenshot>> get_pending_screenshots(Connection& c);
/// Whether any screenshot waits for upload, without reading the images.
Result<bool> has_pending_screenshots(Connection& c);
Result<void> delete_pending_screenshot(Connection& c, std::int64_t id);

Result<void> save_activity_log(Connection& c, std::string_view sessionUuid, std::string_view projectId,
                               std::string_view appName, std::string_view windowTitle,
                               const std::optional<std::string>& url);
Result<std::vector<ActivityLog>> get_activity_logs_for_session(Connection& c, std::string_view sessionUuid);
Result<void> delete_activity_logs_for_session(Connection& c, std::string_view sessionUuid);

namespace detail {

/// Reads every remaining row of `query`, which selects a screenshot's columns in PendingScreenshot's
/// order (id, session_uuid, project_id, timestamp, image_data).
std::vector<PendingScreenshot> readScreenshots(SQLite::Statement& query);

}  // namespace detail
}  // namespace kelvora::store
