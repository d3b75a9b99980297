/*
 * Stores accounts, projects, break policies, tokens, sessions, activity logs and screenshots in
 * one SQLite database opened by Store::open. Every public method runs its queries through locked,
 * which holds the store's mutex for the whole call and turns any thrown std::exception into a
 * "database error" Result, so callers get errors as values. Writes that span several rows use an
 * SQLiteCpp Transaction, which rolls back if the method exits before commit. Tokens are kept only
 * as digests with a kind and an expiry in epoch milliseconds, and every expiry check compares
 * against a nowMs passed in by the caller.
 */
#include "devservice/Store.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <exception>
#include <type_traits>

#include "devservice/Crypto.h"
#include "devservice/Options.h"

namespace kelvora::devservice {
namespace {

// Every statement uses IF NOT EXISTS, so running the schema on an existing file leaves tables and
// data alone. No foreign keys are declared, so links between tables are kept only by the methods
// below. users.email is UNIQUE with COLLATE NOCASE, which makes the email comparisons in this file
// case-insensitive. The position columns fix the order of lists.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS organizations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL,
    name TEXT NOT NULL,
    weekly_limit_hours REAL,
    daily_limit_hours REAL,
    screenshots_enabled INTEGER NOT NULL,
    position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS user_projects (
    user_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    PRIMARY KEY (user_id, project_id));
CREATE TABLE IF NOT EXISTS break_policies (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    duration INTEGER NOT NULL,
    paid INTEGER NOT NULL,
    position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
    digest TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    user_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
    uuid TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    project_type TEXT NOT NULL,
    duration_minutes INTEGER NOT NULL,
    target_name TEXT,
    start_time INTEGER NOT NULL,
    end_time INTEGER,
    is_active INTEGER NOT NULL,
    idle_seconds INTEGER NOT NULL,
    deducted_seconds INTEGER NOT NULL,
    keyboard_events INTEGER NOT NULL,
    mouse_events INTEGER NOT NULL,
    received_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_by_user_start ON sessions (user_id, start_time);
CREATE TABLE IF NOT EXISTS activity_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_uuid TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    app_name TEXT NOT NULL,
    window_title TEXT NOT NULL,
    url TEXT);
CREATE INDEX IF NOT EXISTS activity_logs_by_session ON activity_logs (session_uuid);
CREATE TABLE IF NOT EXISTS screenshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    session_uuid TEXT NOT NULL,
    project_id TEXT NOT NULL,
    file_ext TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    image TEXT NOT NULL,
    received_at INTEGER NOT NULL);
)sql";

// Fixed ids let seedDemo and createAccount refer to the same demo organization and user on every
// run.
constexpr const char* kDemoOrganizationId = "org-demo";
constexpr const char* kDemoUserId = "usr-demo";

struct DemoProject {
    const char* id;
    const char* name;
    std::optional<double> weeklyLimitHours;
    std::optional<double> dailyLimitHours;
    bool screenshotsEnabled;
};

struct DemoPolicy {
    const char* id;
    const char* projectId;
    const char* name;
    std::int64_t duration;
    bool paid;
};

// Covers each combination the desktop client treats differently: both limits, none, only one of
// them, screenshots on and off, and a daily limit small enough to reach within a test.
const std::array kDemoProjects{
    DemoProject{"prj-website", "Website Redesign", 40.0, 8.0, true},
    DemoProject{"prj-mobile", "Mobile App", std::nullopt, std::nullopt, true},
    DemoProject{"prj-research", "Research", std::nullopt, 2.0, false},
    DemoProject{"prj-support", "Customer Support", 10.0, std::nullopt, false},
    DemoProject{"prj-quick-limit", "Quick Limit", 0.05, 0.01, true},
};

// Durations are in minutes, and Stretch has a zero-length break. Positions are numbered across the
// whole array, but only the order within one project is read back.
const std::array kDemoPolicies{
    DemoPolicy{"pol-coffee", "prj-website", "Coffee", 15, true},
    DemoPolicy{"pol-lunch", "prj-website", "Lunch", 30, false},
    DemoPolicy{"pol-stretch", "prj-website", "Stretch", 0, true},
    DemoPolicy{"pol-mobile-coffee", "prj-mobile", "Coffee", 15, true},
};

// Binds SQL NULL for an empty optional, which optionalText, optionalInt and optionalReal turn back
// into an empty optional when reading. The three overloads differ only in type.
void bindOptional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

void bindOptional(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

void bindOptional(SQLite::Statement& q, int index, const std::optional<double>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

std::optional<std::string> optionalText(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

std::optional<std::int64_t> optionalInt(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::int64_t>(c.getInt64());
}

std::optional<double> optionalReal(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<double>(c.getDouble());
}

// The trailing space lets callers append a WHERE clause directly. readAccount expects these four
// columns in this order.
constexpr const char* kAccountColumns = "SELECT id, organization_id, name, email FROM users ";

// first shifts the four account columns for queries that place them after other columns, as
// allSessions does with 13.
Account readAccount(SQLite::Statement& q, int first = 0) {
    return Account{q.getColumn(first).getString(), q.getColumn(first + 1).getString(),
                   q.getColumn(first + 2).getString(), q.getColumn(first + 3).getString()};
}

// Reads only the first row and gives nullopt when there is none. Email and token-digest lookups
// match at most one row, because both columns are unique.
std::optional<Account> queryAccount(SQLite::Statement& q) {
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return readAccount(q);
}

// Callers that join user_projects rely on the alias p. The two limit columns can be NULL and come
// back as empty optionals.
constexpr const char* kProjectColumns =
    "SELECT p.id, p.name, p.weekly_limit_hours, p.daily_limit_hours, p.screenshots_enabled FROM projects p ";

std::vector<Project> readProjects(SQLite::Statement& q) {
    std::vector<Project> projects;
    while (q.executeStep()) {
        projects.push_back(Project{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                   optionalReal(q.getColumn(2)), optionalReal(q.getColumn(3)),
                                   q.getColumn(4).getInt() != 0});
    }
    return projects;
}

// Selects 13 columns, numbered 0 to 12. received_at at 12 is not read by readSession, but
// allSessions uses it and places the account columns after it.
constexpr const char* kSessionColumns =
    "SELECT s.uuid, s.project_id, s.project_type, s.duration_minutes, s.target_name, s.start_time, "
    "s.end_time, "
    "s.is_active, s.idle_seconds, s.deducted_seconds, s.keyboard_events, s.mouse_events, s.received_at ";

// activityLogs stays empty here; only allSessions fills it.
Session readSession(SQLite::Statement& q) {
    Session s;
    s.uuid = q.getColumn(0).getString();
    s.projectId = q.getColumn(1).getString();
    s.projectType = q.getColumn(2).getString();
    s.durationMinutes = q.getColumn(3).getInt64();
    s.targetName = optionalText(q.getColumn(4));
    s.startTime = q.getColumn(5).getInt64();
    s.endTime = optionalInt(q.getColumn(6));
    s.isActive = q.getColumn(7).getInt() != 0;
    s.idleSeconds = q.getColumn(8).getInt64();
    s.deductedSeconds = q.getColumn(9).getInt64();
    s.keyboardEvents = q.getColumn(10).getInt64();
    s.mouseEvents = q.getColumn(11).getInt64();
    return s;
}

// ORDER BY id returns the logs in insertion order, which upsertSessions makes the order of the
// uploaded list.
std::vector<ActivityLog> readActivityLogs(SQLite::Database& db, const std::string& uuid) {
    SQLite::Statement q(
        db,
        "SELECT timestamp, app_name, window_title, url FROM activity_logs WHERE session_uuid = ?1 "
        "ORDER BY id");
    q.bind(1, uuid);
    std::vector<ActivityLog> logs;
    while (q.executeStep()) {
        logs.push_back(ActivityLog{q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                                   q.getColumn(2).getString(), optionalText(q.getColumn(3))});
    }
    return logs;
}

// Uses the first 16 characters of the digest of a fresh random token. Nothing checks for a repeat,
// so the users primary key would reject one when the row is inserted.
std::string newId(const char* prefix) {
    return prefix + tokenDigest(randomToken(16)).substr(0, 16);
}

void insertToken(SQLite::Database& db, const std::string& token, const char* kind, const std::string& userId,
                 std::int64_t expiresAt) {
    SQLite::Statement q(db, "INSERT INTO tokens (digest, kind, user_id, expires_at) VALUES (?1, ?2, ?3, ?4)");
    q.bind(1, tokenDigest(token));
    q.bind(2, kind);
    q.bind(3, userId);
    q.bind(4, expiresAt);
    q.exec();
}

// Both tokens use the same nowMs, so each expires its TTL in milliseconds after the same instant.
// Only digests are written, so the raw tokens exist only in the returned pair.
TokenPair insertTokenPair(SQLite::Database& db, const std::string& userId, std::int64_t nowMs,
                          std::int64_t accessTtlMs, std::int64_t refreshTtlMs) {
    TokenPair pair{randomToken(), randomToken()};
    insertToken(db, pair.access, "access", userId, nowMs + accessTtlMs);
    insertToken(db, pair.refresh, "refresh", userId, nowMs + refreshTtlMs);
    return pair;
}

}  // namespace

// R is what body returns, and a void body yields Result<void>. The mutex is held from before body
// runs until the Result is built, so only one query sequence uses the connection at a time. When
// body throws, its Transaction is destroyed, and rolled back if uncommitted, before the catch
// builds the error.
template <typename F>
auto Store::locked(F&& body) {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    const std::lock_guard lock(m_mutex);
    try {
        if constexpr (std::is_void_v<R>) {
            body(*m_db);
            return common::Result<void>{};
        } else {
            return common::Result<R>{body(*m_db)};
        }
    } catch (const std::exception& e) {
        using Out = std::conditional_t<std::is_void_v<R>, common::Result<void>, common::Result<R>>;
        return Out{common::Error{std::string("database error: ") + e.what()}};
    }
}

// OPEN_CREATE creates a missing file, but SQLite does not create missing parent directories, so
// such a path ends in the error branch. The 5000 ms busy timeout makes SQLite wait for another
// connection's lock instead of failing at once.
common::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    try {
        auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db->setBusyTimeout(5000);
        // exec runs the whole multi-statement schema in one call.
        db->exec(kSchema);
        return std::make_unique<Store>(Key{}, std::move(db));
    } catch (const std::exception& e) {
        return common::Error{"cannot open database " + path + ": " + e.what()};
    }
}

// Can run on every start. INSERT OR IGNORE keeps existing seed rows unchanged, and the user row is
// rewritten only when the stored hash does not verify demoPassword.
common::Result<Account> Store::seedDemo(const std::string& demoPassword) {
    auto stored = locked([](SQLite::Database& db) {
        SQLite::Transaction tx(db);
        SQLite::Statement org(
            db, "INSERT OR IGNORE INTO organizations (id, name) VALUES (?1, 'Kelvora Demo Org')");
        org.bind(1, kDemoOrganizationId);
        org.exec();
        int position = 0;
        for (const auto& p : kDemoProjects) {
            SQLite::Statement q(
                db,
                "INSERT OR IGNORE INTO projects (id, organization_id, name, weekly_limit_hours, "
                "daily_limit_hours, screenshots_enabled, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            q.bind(1, p.id);
            q.bind(2, kDemoOrganizationId);
            q.bind(3, p.name);
            bindOptional(q, 4, p.weeklyLimitHours);
            bindOptional(q, 5, p.dailyLimitHours);
            q.bind(6, p.screenshotsEnabled ? 1 : 0);
            q.bind(7, position++);
            q.exec();
        }
        position = 0;
        for (const auto& p : kDemoPolicies) {
            SQLite::Statement q(
                db,
                "INSERT OR IGNORE INTO break_policies (id, project_id, name, duration, paid, position) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            q.bind(1, p.id);
            q.bind(2, p.projectId);
            q.bind(3, p.name);
            q.bind(4, p.duration);
            q.bind(5, p.paid ? 1 : 0);
            q.bind(6, position++);
            q.exec();
        }
        // The seed rows are committed before the existing hash is read. The read still happens
        // inside this locked call, so nothing else writes in between.
        tx.commit();
        SQLite::Statement user(db, "SELECT password_hash FROM users WHERE id = ?1");
        user.bind(1, kDemoUserId);
        return user.executeStep() ? std::optional<std::string>(user.getColumn(0).getString()) : std::nullopt;
    });
    if (!stored) {
        return stored.error();
    }
    // A hash that already matches skips rehashing, so restarting with the same password leaves the
    // users row untouched. Otherwise hashPassword runs between the two locked calls, outside the
    // mutex.
    if (stored->has_value() && verifyPassword(**stored, demoPassword)) {
        return Account{kDemoUserId, kDemoOrganizationId, "Demo User", kDemoEmail};
    }
    auto hash = hashPassword(demoPassword);
    if (!hash) {
        return hash.error();
    }
    auto written = locked([&](SQLite::Database& db) {
        SQLite::Transaction tx(db);
        // On an existing id only password_hash changes, so a demo user whose name or email was
        // edited keeps them.
        SQLite::Statement q(db,
                            "INSERT INTO users (id, organization_id, name, email, password_hash) "
                            "VALUES (?1, ?2, 'Demo User', ?3, ?4) "
                            "ON CONFLICT (id) DO UPDATE SET password_hash = excluded.password_hash");
        q.bind(1, kDemoUserId);
        q.bind(2, kDemoOrganizationId);
        q.bind(3, kDemoEmail);
        q.bind(4, *hash);
        q.exec();
        // Links the demo user to each seeded project. INSERT OR IGNORE keeps the user_projects
        // primary key from failing on a rerun.
        for (const auto& p : kDemoProjects) {
            SQLite::Statement link(
                db, "INSERT OR IGNORE INTO user_projects (user_id, project_id) VALUES (?1, ?2)");
            link.bind(1, kDemoUserId);
            link.bind(2, p.id);
            link.exec();
        }
        tx.commit();
    });
    if (!written) {
        return written.error();
    }
    return Account{kDemoUserId, kDemoOrganizationId, "Demo User", kDemoEmail};
}

// Returns nullopt, not an error, when the email is already taken. The hash is computed before the
// mutex is taken. New accounts always join the demo organization.
common::Result<std::optional<Account>> Store::createAccount(const std::string& email, const std::string& name,
                                                            const std::string& password,
                                                            const std::vector<std::string>& projectIds) {
    auto hash = hashPassword(password);
    if (!hash) {
        return hash.error();
    }
    return locked([&](SQLite::Database& db) -> std::optional<Account> {
        // Because users.email uses COLLATE NOCASE, this finds "A@x" when given "a@x", the same
        // match the UNIQUE constraint would reject.
        SQLite::Statement exists(db, "SELECT 1 FROM users WHERE email = ?1");
        exists.bind(1, email);
        if (exists.executeStep()) {
            return std::nullopt;
        }
        SQLite::Transaction tx(db);
        Account account{newId("usr-"), kDemoOrganizationId, name, email};
        SQLite::Statement q(db,
                            "INSERT INTO users (id, organization_id, name, email, password_hash) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
        q.bind(1, account.id);
        q.bind(2, account.organizationId);
        q.bind(3, name);
        q.bind(4, email);
        q.bind(5, *hash);
        q.exec();
        // An empty list links the new user to every project in the table, across all
        // organizations. A non-empty list links only those ids, and INSERT OR IGNORE collapses
        // duplicates in it.
        if (projectIds.empty()) {
            SQLite::Statement link(
                db, "INSERT INTO user_projects (user_id, project_id) SELECT ?1, id FROM projects");
            link.bind(1, account.id);
            link.exec();
        }
        for (const auto& projectId : projectIds) {
            SQLite::Statement link(
                db, "INSERT OR IGNORE INTO user_projects (user_id, project_id) VALUES (?1, ?2)");
            link.bind(1, account.id);
            link.bind(2, projectId);
            link.exec();
        }
        tx.commit();
        return account;
    });
}

// An unknown email and a wrong password both return an empty optional. Password verification runs
// after the lock has been released.
common::Result<std::optional<Account>> Store::checkPassword(const std::string& email,
                                                            const std::string& password) {
    struct Row {
        Account account;
        std::string hash;
    };
    auto row = locked([&](SQLite::Database& db) -> std::optional<Row> {
        SQLite::Statement q(
            db, "SELECT id, organization_id, name, email, password_hash FROM users WHERE email = ?1");
        q.bind(1, email);
        if (!q.executeStep()) {
            return std::nullopt;
        }
        return Row{readAccount(q), q.getColumn(4).getString()};
    });
    if (!row) {
        return row.error();
    }
    if (!row->has_value() || !verifyPassword((*row)->hash, password)) {
        return std::optional<Account>{};
    }
    return std::optional<Account>((*row)->account);
}

// Matches case-insensitively through the column's collation.
common::Result<std::optional<Account>> Store::accountByEmail(const std::string& email) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(db, std::string(kAccountColumns) + "WHERE email = ?1");
        q.bind(1, email);
        return queryAccount(q);
    });
}

// Before issuing, deletes every expired token of any user; this is the only place in the file that
// removes expired tokens. TTLs here are in milliseconds, while ServiceConfig holds seconds.
common::Result<TokenPair> Store::issueTokens(const std::string& userId, std::int64_t nowMs,
                                             std::int64_t accessTtlMs, std::int64_t refreshTtlMs) {
    return locked([&](SQLite::Database& db) {
        SQLite::Transaction tx(db);
        SQLite::Statement purge(db, "DELETE FROM tokens WHERE expires_at <= ?1");
        purge.bind(1, nowMs);
        purge.exec();
        TokenPair pair = insertTokenPair(db, userId, nowMs, accessTtlMs, refreshTtlMs);
        tx.commit();
        return pair;
    });
}

// Expiry is strict, so a token whose expires_at equals nowMs is already rejected. A refresh token
// fails here because of the kind check.
common::Result<std::optional<Account>> Store::accountForAccessToken(const std::string& token,
                                                                    std::int64_t nowMs) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT u.id, u.organization_id, u.name, u.email FROM tokens t "
                            "JOIN users u ON u.id = t.user_id "
                            "WHERE t.digest = ?1 AND t.kind = 'access' AND t.expires_at > ?2");
        q.bind(1, tokenDigest(token));
        q.bind(2, nowMs);
        return queryAccount(q);
    });
}

// Returns nullopt for an unknown, expired or access token. The lookup, delete and insert share one
// transaction, so a failure anywhere leaves the old refresh token valid.
common::Result<std::optional<TokenPair>> Store::rotateRefreshToken(const std::string& token,
                                                                   std::int64_t nowMs,
                                                                   std::int64_t accessTtlMs,
                                                                   std::int64_t refreshTtlMs) {
    return locked([&](SQLite::Database& db) -> std::optional<TokenPair> {
        SQLite::Transaction tx(db);
        SQLite::Statement find(
            db, "SELECT user_id FROM tokens WHERE digest = ?1 AND kind = 'refresh' AND expires_at > ?2");
        find.bind(1, tokenDigest(token));
        find.bind(2, nowMs);
        if (!find.executeStep()) {
            return std::nullopt;
        }
        const std::string userId = find.getColumn(0).getString();
        // Ends the pending SELECT on tokens before the same table is written.
        find.reset();
        // Single use: the presented token is gone before its successor exists.
        SQLite::Statement consume(db, "DELETE FROM tokens WHERE digest = ?1");
        consume.bind(1, tokenDigest(token));
        consume.exec();
        TokenPair pair = insertTokenPair(db, userId, nowMs, accessTtlMs, refreshTtlMs);
        tx.commit();
        return pair;
    });
}

// Sets expiry to nowMs instead of deleting, so the strict > check in accountForAccessToken fails
// at once. The next issueTokens purge removes these rows, because its <= matches them. The count
// covers only tokens that were still valid.
common::Result<std::int64_t> Store::expireAccessTokens(std::int64_t nowMs) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE tokens SET expires_at = ?1 WHERE kind = 'access' AND expires_at > ?1");
        q.bind(1, nowMs);
        return std::int64_t{q.exec()};
    });
}

// Removes every refresh token, expired or not, and returns how many were removed. Access tokens
// stay valid until they expire.
common::Result<std::int64_t> Store::revokeRefreshTokens() {
    return locked([&](SQLite::Database& db) {
        return std::int64_t{db.exec("DELETE FROM tokens WHERE kind = 'refresh'")};
    });
}

// Returns only projects linked in user_projects, in seed position order, with id breaking ties.
common::Result<std::vector<Project>> Store::projectsOf(const std::string& userId) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(db, std::string(kProjectColumns) +
                                    "JOIN user_projects up ON up.project_id = p.id WHERE up.user_id = ?1 "
                                    "ORDER BY p.position, p.id");
        q.bind(1, userId);
        return readProjects(q);
    });
}

common::Result<std::vector<Project>> Store::allProjects() {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(db, std::string(kProjectColumns) + "ORDER BY p.position, p.id");
        return readProjects(q);
    });
}

// nullopt means the user is not assigned to the project. An assigned project with no policies
// gives an empty list, so the two cases stay distinct.
common::Result<std::optional<std::vector<BreakPolicy>>> Store::breakPolicies(const std::string& userId,
                                                                             const std::string& projectId) {
    return locked([&](SQLite::Database& db) -> std::optional<std::vector<BreakPolicy>> {
        SQLite::Statement assigned(db, "SELECT 1 FROM user_projects WHERE user_id = ?1 AND project_id = ?2");
        assigned.bind(1, userId);
        assigned.bind(2, projectId);
        if (!assigned.executeStep()) {
            return std::nullopt;
        }
        SQLite::Statement q(db,
                            "SELECT id, name, duration, paid FROM break_policies WHERE project_id = ?1 "
                            "ORDER BY position, id");
        q.bind(1, projectId);
        std::vector<BreakPolicy> policies;
        while (q.executeStep()) {
            policies.push_back(BreakPolicy{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                           q.getColumn(2).getInt64(), q.getColumn(3).getInt() != 0});
        }
        return policies;
    });
}

// Sums seconds over this user's sessions for the project whose type is one of the two listed and
// that start at or after fromMs. A session that began earlier is left out even if it overlaps.
// Example: start 1,000,000 and end 4,630,500 give 3,630,500 / 1000 = 3630 s, and deducted 30
// leaves 3600.
common::Result<std::int64_t> Store::netWorkSeconds(const std::string& userId, const std::string& projectId,
                                                   std::int64_t fromMs, std::int64_t nowMs) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(
            db,
            "SELECT start_time, end_time, is_active, deducted_seconds FROM sessions "
            "WHERE user_id = ?1 AND project_id = ?2 AND project_type IN ('Project', 'kelvora') "
            "AND start_time >= ?3");
        q.bind(1, userId);
        q.bind(2, projectId);
        q.bind(3, fromMs);
        std::int64_t total = 0;
        while (q.executeStep()) {
            const std::int64_t start = q.getColumn(0).getInt64();
            std::optional<std::int64_t> end = optionalInt(q.getColumn(1));
            // An open session still marked active is measured up to nowMs. One with no end that is
            // not active counts 0.
            if (!end && q.getColumn(2).getInt() != 0) {
                end = nowMs;
            }
            // Integer division drops partial seconds, and an end at or before start counts 0.
            const std::int64_t elapsed = (end && *end > start) ? (*end - start) / 1000 : 0;
            const std::int64_t net = elapsed - q.getColumn(3).getInt64();
            // Each session is clamped at zero before it is added, so deducted 50 on a 20 s session
            // adds 0 rather than -30. idle_seconds is not subtracted.
            total += net > 0 ? net : 0;
        }
        return total;
    });
}

// Inserts or replaces each session for owner inside one transaction. stored counts list entries,
// so a uuid repeated in the batch counts twice and its later values win.
common::Result<UpsertOutcome> Store::upsertSessions(const Account& owner,
                                                    const std::vector<Session>& sessions,
                                                    std::int64_t nowMs) {
    return locked([&](SQLite::Database& db) {
        UpsertOutcome outcome;
        SQLite::Transaction tx(db);
        for (const Session& s : sessions) {
            // A uuid already held by another user stops the whole batch and returns that uuid with
            // stored 0.
            SQLite::Statement ownerOf(db, "SELECT user_id FROM sessions WHERE uuid = ?1");
            ownerOf.bind(1, s.uuid);
            if (ownerOf.executeStep() && ownerOf.getColumn(0).getString() != owner.id) {
                // Leaving the transaction uncommitted rolls back the sessions stored so far.
                return UpsertOutcome{0, s.uuid};
            }
            // The update list leaves out user_id, so an existing session keeps its owner.
            // received_at is refreshed on every upload.
            SQLite::Statement q(
                db,
                "INSERT INTO sessions (uuid, user_id, project_id, project_type, duration_minutes, "
                "target_name, start_time, end_time, is_active, idle_seconds, deducted_seconds, "
                "keyboard_events, mouse_events, received_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                "ON CONFLICT (uuid) DO UPDATE SET project_id = excluded.project_id, "
                "project_type = excluded.project_type, duration_minutes = excluded.duration_minutes, "
                "target_name = excluded.target_name, start_time = excluded.start_time, "
                "end_time = excluded.end_time, is_active = excluded.is_active, "
                "idle_seconds = excluded.idle_seconds, deducted_seconds = excluded.deducted_seconds, "
                "keyboard_events = excluded.keyboard_events, mouse_events = excluded.mouse_events, "
                "received_at = excluded.received_at");
            q.bind(1, s.uuid);
            q.bind(2, owner.id);
            q.bind(3, s.projectId);
            q.bind(4, s.projectType);
            q.bind(5, s.durationMinutes);
            bindOptional(q, 6, s.targetName);
            q.bind(7, s.startTime);
            bindOptional(q, 8, s.endTime);
            q.bind(9, s.isActive ? 1 : 0);
            q.bind(10, s.idleSeconds);
            q.bind(11, s.deductedSeconds);
            q.bind(12, s.keyboardEvents);
            q.bind(13, s.mouseEvents);
            q.bind(14, nowMs);
            q.exec();
            // Activity logs are replaced, not merged. The stored list always equals the last one
            // uploaded, and an empty list removes them all.
            SQLite::Statement clearLogs(db, "DELETE FROM activity_logs WHERE session_uuid = ?1");
            clearLogs.bind(1, s.uuid);
            clearLogs.exec();
            for (const ActivityLog& log : s.activityLogs) {
                SQLite::Statement add(
                    db,
                    "INSERT INTO activity_logs (session_uuid, timestamp, app_name, window_title, url) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)");
                add.bind(1, s.uuid);
                add.bind(2, log.timestamp);
                add.bind(3, log.appName);
                add.bind(4, log.windowTitle);
                bindOptional(add, 5, log.url);
                add.exec();
            }
            ++outcome.stored;
        }
        tx.commit();
        return outcome;
    });
}

// The range is half-open (start_time >= fromMs and < toMs), so adjacent ranges never share a
// session. Sessions come back without activity logs.
common::Result<std::vector<Session>> Store::sessionsStartingIn(const std::string& userId, std::int64_t fromMs,
                                                               std::int64_t toMs) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(
            db, std::string(kSessionColumns) +
                    "FROM sessions s WHERE s.user_id = ?1 AND s.start_time >= ?2 AND s.start_time < ?3 "
                    "ORDER BY s.start_time, s.uuid");
        q.bind(1, userId);
        q.bind(2, fromMs);
        q.bind(3, toMs);
        std::vector<Session> sessions;
        while (q.executeStep()) {
            sessions.push_back(readSession(q));
        }
        return sessions;
    });
}

common::Result<std::vector<OwnedSession>> Store::allSessions() {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(
            db, std::string(kSessionColumns) +
                    ", u.id, u.organization_id, u.name, u.email "
                    "FROM sessions s JOIN users u ON u.id = s.user_id ORDER BY s.start_time, s.uuid");
        std::vector<OwnedSession> sessions;
        while (q.executeStep()) {
            // Column 12 is received_at, and the owner's four columns start at 13, right after the
            // session columns.
            OwnedSession owned{readSession(q), readAccount(q, 13), q.getColumn(12).getInt64()};
            sessions.push_back(std::move(owned));
        }
        // Logs are read after the main SELECT has finished, one query per session, while the same
        // lock is still held.
        for (auto& owned : sessions) {
            owned.session.activityLogs = readActivityLogs(db, owned.session.uuid);
        }
        return sessions;
    });
}

// Returns the new row id. getLastInsertRowid is read under the same lock, so no other insert on
// this connection can come in between.
common::Result<std::int64_t> Store::addScreenshot(const Screenshot& shot) {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(
            db,
            "INSERT INTO screenshots (user_id, session_uuid, project_id, file_ext, timestamp, image, "
            "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q.bind(1, shot.userId);
        q.bind(2, shot.sessionUuid);
        q.bind(3, shot.projectId);
        q.bind(4, shot.fileExt);
        q.bind(5, shot.timestamp);
        q.bind(6, shot.image);
        q.bind(7, shot.receivedAt);
        q.exec();
        return std::int64_t{db.getLastInsertRowid()};
    });
}

// Returns every screenshot, including its full image text, ordered by id from oldest to newest.
common::Result<std::vector<Screenshot>> Store::allScreenshots() {
    return locked([&](SQLite::Database& db) {
        SQLite::Statement q(
            db,
            "SELECT id, user_id, session_uuid, project_id, file_ext, timestamp, image, received_at "
            "FROM screenshots ORDER BY id");
        std::vector<Screenshot> shots;
        while (q.executeStep()) {
            shots.push_back(Screenshot{q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                                       q.getColumn(2).getString(), q.getColumn(3).getString(),
                                       q.getColumn(4).getString(), q.getColumn(5).getInt64(),
                                       q.getColumn(6).getString(), q.getColumn(7).getInt64()});
        }
        return shots;
    });
}

}  // namespace kelvora::devservice
