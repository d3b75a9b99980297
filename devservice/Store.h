#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "devservice/Records.h"

namespace kelvora::devservice {

/// Outcome of a bulk session upload: either every session was stored, or none was because one
/// uuid already belongs to another account.
struct UpsertOutcome {
    std::size_t stored = 0;
    std::optional<std::string> foreignUuid;
};

/// The service's persistent state in one SQLite file (or in memory for ":memory:").
///
/// Thread-safe: one connection guarded by a mutex; request threads take it for single statements
/// or short transactions only. Password hashing and verification run outside the lock. Tokens are
/// stored as digests, never in clear. Database exceptions become Error values here.
class Store {
public:
    /// Opens (creating when needed) the file and its schema.
    static common::Result<std::unique_ptr<Store>> open(const std::string& path);

    /// Creates the demo organisation, account, projects and break policies where missing (safe to
    /// run on every start) and makes `demoPassword` the demo account's password. Returns the account.
    common::Result<Account> seedDemo(const std::string& demoPassword);

    /// New account in the demo organisation with the given projects (all projects when empty).
    /// Empty optional: the e-mail address is taken.
    common::Result<std::optional<Account>> createAccount(const std::string& email, const std::string& name,
                                                         const std::string& password,
                                                         const std::vector<std::string>& projectIds);

    /// The account when `password` is its password; empty for an unknown e-mail or a wrong password.
    common::Result<std::optional<Account>> checkPassword(const std::string& email,
                                                         const std::string& password);
    common::Result<std::optional<Account>> accountByEmail(const std::string& email);

    /// A fresh access and refresh token for `userId`; expired tokens are purged on the way.
    common::Result<TokenPair> issueTokens(const std::string& userId, std::int64_t nowMs,
                                          std::int64_t accessTtlMs, std::int64_t refreshTtlMs);
    /// The account of a live access token; empty for unknown or expired tokens.
    common::Result<std::optional<Account>> accountForAccessToken(const std::string& token,
                                                                 std::int64_t nowMs);
    /// Consumes a live refresh token (single use) and issues a new pair; empty when the token is
    /// unknown, expired or already used.
    common::Result<std::optional<TokenPair>> rotateRefreshToken(const std::string& token, std::int64_t nowMs,
                                                                std::int64_t accessTtlMs,
                                                                std::int64_t refreshTtlMs);
    /// Makes every access token expired as of `nowMs`; returns how many were live.
    common::Result<std::int64_t> expireAccessTokens(std::int64_t nowMs);
    /// Deletes every refresh token; returns how many there were.
    common::Result<std::int64_t> revokeRefreshTokens();

    common::Result<std::vector<Project>> projectsOf(const std::string& userId);
    common::Result<std::vector<Project>> allProjects();
    /// Break policies of a project assigned to `userId`; empty optional when it is not assigned.
    common::Result<std::optional<std::vector<BreakPolicy>>> breakPolicies(const std::string& userId,
                                                                          const std::string& projectId);

    /// Net worked seconds of `userId` on a work project, over sessions started at or after `fromMs`:
    /// per session (end − start) in whole seconds minus its deducted seconds, never below 0. A session
    /// without end time counts up to `nowMs` while active, else 0.
    common::Result<std::int64_t> netWorkSeconds(const std::string& userId, const std::string& projectId,
                                                std::int64_t fromMs, std::int64_t nowMs);

    /// Stores each session by uuid in one transaction; a session already held is replaced, its
    /// activity logs included.
    common::Result<UpsertOutcome> upsertSessions(const Account& owner, const std::vector<Session>& sessions,
                                                 std::int64_t nowMs);
    /// Sessions of `userId` whose start lies in [fromMs, toMs), by start time.
    common::Result<std::vector<Session>> sessionsStartingIn(const std::string& userId, std::int64_t fromMs,
                                                            std::int64_t toMs);
    common::Result<std::vector<OwnedSession>> allSessions();

    /// Stores a screenshot; returns its id.
    common::Result<std::int64_t> addScreenshot(const Screenshot& shot);
    common::Result<std::vector<Screenshot>> allScreenshots();

private:
    struct Key {
        explicit Key() = default;
    };

public:
    /// Use `open`.
    Store(Key, std::unique_ptr<SQLite::Database> db) : m_db(std::move(db)) {}

private:
    template <typename F>
    auto locked(F&& body);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_db;
};

}  // namespace kelvora::devservice
