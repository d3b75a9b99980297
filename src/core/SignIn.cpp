#include "core/SignIn.h"

#include "common/Log.h"
#include "core/App.h"
#include "core/ServiceLink.h"
#include "core/TimerEngine.h"
#include "store/Accounts.h"

namespace kelvora::core {
namespace {

/// sign_out, with the account lock already held by the caller. A failure to remove the token items
/// goes to `tokenFailure` when given (the sign-out itself has happened), else it is returned.
Result<bool> signOutHoldingAccount(App& app, const std::optional<std::string>& onlyAccount,
                                   std::optional<Error>* tokenFailure = nullptr) {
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
            if (tokenFailure == nullptr) {
                return removed.error();
            }
            *tokenFailure = removed.error();
        }
    }
    return true;
}

}  // namespace

Result<void> sign_in(App& app, const store::User& user) {
    auto account = app.state().lockAccount();
    {
        auto conn = app.openDb();
        if (!conn) {
            return conn.error();
        }
        auto current = store::get_user_uuid(*conn);
        if (!current) {
            return current.error();
        }
        if (*current && **current != user.uuid) {
            std::optional<Error> tokenFailure;
            if (auto out = signOutHoldingAccount(app, std::nullopt, &tokenFailure); !out) {
                return out.error();  // nothing changed: the previous account stays signed in
            }
            if (tokenFailure) {
                log::warn("Engine: The previous account's token items could not be removed: " +
                          tokenFailure->message);
            }
        }
    }
    {
        auto conn = app.openDb();
        if (!conn) {
            return conn.error();
        }
        if (auto stored = store::replace_user_and_projects(*conn, user); !stored) {
            return stored.error();
        }
    }
    {
        auto engine = app.engine().lock();
        app.update_tray(true, user.email);
    }
    app.serviceLink().sync_daily_sessions();
    return success();
}

Result<bool> sign_out(App& app, const std::optional<std::string>& onlyAccount) {
    auto account = app.state().lockAccount();
    return signOutHoldingAccount(app, onlyAccount);
}

}  // namespace kelvora::core
