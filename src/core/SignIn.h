#pragma once

#include "core/Vocabulary.h"

#include <optional>
#include <string>

#include "common/Result.h"
#include "store/Records.h"

namespace kelvora::core {

class App;

/// The `login` command: stores `user` with its projects and tokens, rebuilds the tray for the
/// signed-in state and starts the daily import. When another account is signed in, that account is
/// signed out first (sign_out), so its undelivered work stays its own and nothing it was tracking
/// goes on under the new account. Signing in again as the same account (the interface's user
/// refresh) leaves a running timer alone. Returns the first failure's text.
Result<void> sign_in(App& app, const store::User& user);

/// Signs out `onlyAccount` (whoever is signed in when empty): ends the running session at its last
/// heartbeat, records the account's undelivered work as its own and clears the account rows, turns
/// tracking off, emits "timer-active" false and shows the signed-out tray; then removes the token
/// items. Returns false, changing nothing, when `onlyAccount` is given and not the signed-in
/// account. A failure to clear the rows changes nothing and is returned; a failure to remove the
/// token items is returned after the signed-out state is in place.
Result<bool> sign_out(App& app, const std::optional<std::string>& onlyAccount = std::nullopt);

}  // namespace kelvora::core
