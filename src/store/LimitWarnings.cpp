#include "store/LimitWarnings.h"

#include <SQLiteCpp/Statement.h>

#include "store/RowReader.h"

namespace kelvora::store {

Result<bool> claim_limit_warning(Connection& c, std::string_view projectId, std::string_view kind,
                                 std::int64_t periodStartMs, int percent, std::int64_t keepSinceMs) {
    return detail::guarded<bool>([&]() -> Result<bool> {
        bool recorded = false;
        auto done = detail::inTransaction(c.db(), "BEGIN IMMEDIATE", [&] {
            auto prune = c.prepared("DELETE FROM limit_warnings WHERE period_start < ?1");
            prune->bind(1, keepSinceMs);
            prune->exec();
            auto insert = c.prepared(
                "INSERT OR IGNORE INTO limit_warnings (project_id, kind, period_start, percent) "
                "VALUES (?1, ?2, ?3, ?4)");
            detail::bindText(*insert, 1, projectId);
            detail::bindText(*insert, 2, kind);
            insert->bind(3, periodStartMs);
            insert->bind(4, percent);
            recorded = insert->exec() == 1;
        });
        if (!done) {
            return done.error();
        }
        return recorded;
    });
}

}  // namespace kelvora::store
