#include "store/Ownership.h"

#include <SQLiteCpp/Statement.h>

#include "store/RowReader.h"

namespace kelvora::store {

Result<std::optional<std::string>> get_session_owner(Connection& c, std::string_view sessionUuid) {
    return detail::guarded<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
        SQLite::Statement query(c.db(), "SELECT user_uuid FROM session_owners WHERE session_uuid = ?1");
        detail::bindText(query, 1, sessionUuid);
        if (!query.executeStep()) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>(detail::RowReader(query).text(0));
    });
}

namespace detail {

void recordOwnerOfUndelivered(SQLite::Database& db, const std::string& userUuid) {
    SQLite::Statement own(db,
                          "INSERT OR IGNORE INTO session_owners (session_uuid, user_uuid) "
                          "SELECT uuid, ?1 FROM sessions WHERE status = 'pending' "
                          "UNION SELECT session_uuid, ?1 FROM pending_screenshots "
                          "UNION SELECT session_uuid, ?1 FROM activity_logs");
    bindText(own, 1, userUuid);
    own.exec();
}

std::string sendableUnder(std::string_view sessionUuidColumn, int parameter) {
    return "NOT EXISTS (SELECT 1 FROM session_owners o WHERE o.session_uuid = " +
           std::string(sessionUuidColumn) + " AND o.user_uuid IS NOT ?" + std::to_string(parameter) + ")";
}

void dropUnneededOwners(SQLite::Database& db) {
    db.exec(
        "DELETE FROM session_owners WHERE "
        "session_uuid NOT IN (SELECT uuid FROM sessions WHERE status = 'pending') AND "
        "session_uuid NOT IN (SELECT session_uuid FROM pending_screenshots) AND "
        "session_uuid NOT IN (SELECT session_uuid FROM activity_logs)");
}

}  // namespace detail
}  // namespace kelvora::store
