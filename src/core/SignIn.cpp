#include "core/SignIn.h"

#include <functional>

#include "common/Log.h"
#include "core/App.h"
#include "core/ServiceLink.h"
#include "core/TimerEngine.h"
#include "store/Accounts.h"

namespace kelvora::core {
namespace {

/// sign_out, with the account lock already held by the caller.
Result<bool> signOutHoldingAccount(App& app, const std::optional<std::string>& onlyAccount) {
    std::optional<std::string> signedOut;
    std::optional<store::Connection> conn;
    {
        auto engine = app.engine().lock();
        auto opened = app.openDb();
        if (!opened) {
            return opened.error();
        }
        conn.emplace(std::move(opened).value());
        if (onlyAccount) {
            auto current = store::get_user_uuid(*conn);
            if (!current) {
                return current.error();
            }
            if (*current != *onlyAccount) {
                return false;
            }
        }
        auto cleared = store::clear_account_rows(*conn);
        if (!cleared) {
            return cleared.error();
        }
        signedOut = std::move(*cleared);
        app.engine().trackingEnded(engine);
        app.update_tray(false, "");
    }
    // The secret service can take seconds: the timer does not wait for it.
    if (signedOut) {
        if (auto removed = store::remove_token_items(*conn, *signedOut); !removed) {
            return removed.error();
        }
    }
    return true;
}

}  // namespace

Result<void> sign_in(App& app, const store::User& user) {
    auto account = app.state().lockAccount();
    auto conn = app.openDb();
    if (!conn) {
        return conn.error();
    }
    auto current = store::get_user_uuid(*conn);
    if (!current) {
        return current.error();
    }
    // Another account signs in: the store signs it out in the same transaction that stores this
    // one (so a failing sign-in leaves it signed in); the engine lock keeps the tick from splitting
    // its running session in between, and tracking ends under it.
    const bool replacing = current->has_value() && **current != user.uuid;
    // A record read before the service link renewed the tokens (the interface's user refresh
    // re-sends the record it read at its start) keeps the renewed tokens: putting the replaced
    // ones back would spend the used refresh token at the next 401 and sign the user out.
    store::User record = user;
    if (current->has_value() && !replacing && app.serviceLink().api().replacedToken(user.uuid, user.token)) {
        auto held = store::get_user(*conn);
        if (held && held->has_value()) {
            record.token = (**held).token;
            record.refreshToken = (**held).refreshToken;
        }
    }
    auto stored = store::replace_user_and_projects(*conn, record, [&](const std::function<bool()>& rows) {
        auto engine = app.engine().lock();
        if (!rows()) {
            return;
        }
        if (replacing) {
            app.engine().trackingEnded(engine);
        }
        app.update_tray(true, user.email);
    });
    if (!stored) {
        return stored.error();
    }
    app.serviceLink().sync_daily_sessions();
    return success();
}

Result<bool> sign_out(App& app, const std::optional<std::string>& onlyAccount) {
    auto account = app.state().lockAccount();
    return signOutHoldingAccount(app, onlyAccount);
}

}  // namespace kelvora::core
