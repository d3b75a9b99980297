#pragma once

#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "store/Database.h"

/// Who owns undelivered work. A sign-out records the signed-out account as the owner of every
/// pending session, queued screenshot and activity record that has no owner yet (`session_owners`,
/// keyed by session uuid), so that this work is uploaded only under that account; work without a
/// record may go up under whoever is signed in.
namespace kelvora::store {

using common::Result;

/// The account recorded for a session's undelivered work, or empty when none is recorded.
Result<std::optional<std::string>> get_session_owner(Connection& c, std::string_view sessionUuid);

namespace detail {

/// Records `userUuid` as the owner of every undelivered item that has no owner yet: pending sessions
/// and the sessions of queued screenshots and activity records. Throws on failure (for use inside
/// the caller's transaction).
void recordOwnerOfUndelivered(SQLite::Database& db, const std::string& userUuid);

/// An SQL condition, true for rows whose session (in `sessionUuidColumn`) may be sent under the
/// account bound to parameter ?`parameter` (NULL: no account): sessions recorded for that account
/// and those without a recorded owner.
std::string sendableUnder(std::string_view sessionUuidColumn, int parameter);

/// Deletes the owner records that nothing undelivered refers to any more. Throws on failure.
void dropUnneededOwners(SQLite::Database& db);

}  // namespace detail
}  // namespace kelvora::store
