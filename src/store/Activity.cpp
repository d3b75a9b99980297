#include "store/Activity.h"

#include <SQLiteCpp/Statement.h>

#include "store/RowReader.h"

namespace kelvora::store {

using detail::guarded;
using detail::RowReader;

namespace detail {

std::vector<PendingScreenshot> readScreenshots(SQLite::Statement& query) {
    RowReader row(query);
    std::vector<PendingScreenshot> shots;
    while (query.executeStep()) {
        shots.push_back({row.integer(0), row.text(1), row.text(2), row.integer(3), row.text(4)});
    }
    return shots;
}

}  // namespace detail

Result<void> save_pending_screenshot(Connection& c, std::string_view sessionUuid, std::string_view projectId,
                                     std::int64_t timestamp, std::string_view imageData) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement insert(
            c.db(),
            "INSERT INTO pending_screenshots (session_uuid, project_id, timestamp, image_data) "
            "VALUES (?1, ?2, ?3, ?4)");
        detail::bindText(insert, 1, sessionUuid);
        detail::bindText(insert, 2, projectId);
        insert.bind(3, timestamp);
        detail::bindText(insert, 4, imageData);
        insert.exec();
        return common::success();
    });
}

Result<bool> has_pending_screenshots(Connection& c) {
    return guarded<bool>([&]() -> Result<bool> {
        return c.db().execAndGet("SELECT EXISTS (SELECT 1 FROM pending_screenshots)").getInt() != 0;
    });
}

Result<std::vector<PendingScreenshot>> get_pending_screenshots(Connection& c) {
    return guarded<std::vector<PendingScreenshot>>([&]() -> Result<std::vector<PendingScreenshot>> {
        SQLite::Statement query(
            c.db(), "SELECT id, session_uuid, project_id, timestamp, image_data FROM pending_screenshots");
        return detail::readScreenshots(query);
    });
}

Result<void> delete_pending_screenshot(Connection& c, std::int64_t id) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement remove(c.db(), "DELETE FROM pending_screenshots WHERE id = ?1");
        remove.bind(1, id);
        remove.exec();
        return common::success();
    });
}

Result<void> save_activity_log(Connection& c, std::string_view sessionUuid, std::string_view projectId,
                               std::string_view appName, std::string_view windowTitle,
                               const std::optional<std::string>& url) {
    return guarded<void>([&]() -> Result<void> {
        SQLite::Statement insert(c.db(),
                                 "INSERT INTO activity_logs (session_uuid, project_id, timestamp, app_name, "
                                 "window_title, url) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        detail::bindText(insert, 1, sessionUuid);
        detail::bindText(insert, 2, projectId);
        insert.bind(3, c.clock().nowMs());
        detail::bindText(insert, 4, appName);
        detail::bindText(insert, 5, windowTitle);
        detail::bindOptionalText(insert, 6, url);
        insert.exec();
        return common::success();
    });
}

Result<std::vector<ActivityLog>> get_activity_logs_for_session(Connection& c, std::string_view sessionUuid) {
    return guarded<std::vector<ActivityLog>>([&]() -> Result<std::vector<ActivityLog>> {
        SQLite::Statement query(
            c.db(),
            "SELECT session_uuid, project_id, timestamp, app_name, window_title, url FROM "
            "activity_logs WHERE session_uuid = ?1");
        detail::bindText(query, 1, sessionUuid);
        RowReader row(query);
        std::vector<ActivityLog> logs;
        while (query.executeStep()) {
            logs.push_back({row.integer(2), row.text(3), row.text(4), row.optionalText(5)});
        }
        return logs;
    });
}

Result<void> delete_activity_logs_for_session(Connection& c, std::string_view sessionUuid) {
    return detail::execWithText(c.db(), "DELETE FROM activity_logs WHERE session_uuid = ?1", sessionUuid);
}

}  // namespace kelvora::store
