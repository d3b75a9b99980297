/*
 * Tests the store's account functions against a real SQLite file from StoreFixture, with the
 * fixture's credential store (m_credentials) and clock (m_clock). Signing in replaces the users
 * and projects rows; the tokens go to the credential store, while the row's token columns and a
 * missing current project stay as empty texts. Signing out clears the account but keeps
 * undelivered sessions, screenshots and activity logs, each tied to an owner, and the upload queue
 * is read per account in batches. AccountsTest reads results back through get_user, the credential
 * store and the raw row. LockProbeStore checks that no credential store call happens while a write
 * transaction holds the file.
 */
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Ownership.h"
#include "store/UploadQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreFixture.h"
#include "store/Sessions.h"

namespace kelvora::store {
namespace {

using Kind = ports::CredentialStore::Kind;

// The tokens are built from the uuid, so two users never share token texts, and currentProjectId
// is the first project's id, or absent when there are no projects.
User makeUser(const std::string& uuid, std::vector<Project> projects) {
    User u;
    u.uuid = uuid;
    u.name = "Ann Example";
    u.email = "ann@example.com";
    u.token = "access-" + uuid;
    u.refreshToken = "refresh-" + uuid;
    u.currentProjectId = projects.empty() ? std::nullopt : std::optional<std::string>(projects.front().id);
    u.projects = std::move(projects);
    return u;
}

// Every project gets the same limits and flags, so a round trip is checked only by comparing whole
// values.
Project makeProject(const std::string& id) {
    Project p;
    p.id = id;
    p.name = "Project " + id;
    p.weeklyLimitHours = 40.0;
    p.dailyLimitHours = std::nullopt;
    p.screenshotsEnabled = false;
    p.totalHoursThisWeek = 12.5;
    return p;
}

class AccountsTest : public StoreFixture {
protected:
    // Throws rather than returning absent, so a read failure shows up as an error and not as a
    // missing user.
    std::optional<User> storedUser() {
        auto user = get_user(c);
        if (!user) {
            throw std::runtime_error("get_user failed: " + user.message());
        }
        return *user;
    }

    std::optional<std::string> item(const std::string& uuid, Kind kind) {
        return *m_credentials.read(uuid, kind);
    }

    /// token, refresh_token and current_project_id exactly as stored in the row.
    std::vector<std::string> rawUserTexts() {
        // Reads only the first row, and expects that one exists.
        SQLite::Statement q(c.db(), "SELECT token, refresh_token, current_project_id FROM users");
        EXPECT_TRUE(q.executeStep());
        return {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()};
    }

    Connection c = initDb();
};

TEST_F(AccountsTest, SignInWithoutOptionalsStoresEmptyTextsAndReadsThemAsAbsent) {
    User u = makeUser("u1", {});
    u.refreshToken = std::nullopt;
    ASSERT_TRUE(replace_user_and_projects(c, u));

    // The token texts are empty because the tokens went to the credential store;
    // current_project_id is empty because the user has no projects. Reading the row back turns
    // these empty texts into the absent values of u.
    EXPECT_EQ(rawUserTexts(), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(storedUser(), u);
    // An absent refresh token writes no item at all.
    EXPECT_EQ(item("u1", Kind::Refresh), std::nullopt);
    auto email = get_user_email(c);
    ASSERT_TRUE(email);
    EXPECT_EQ(*email, "ann@example.com");
}

TEST_F(AccountsTest, TokensLiveInTheCredentialStoreNeverInTheFile) {
    User u = makeUser("u1", {makeProject("p1"), makeProject("p2")});
    u.token = "AccessTokenSecret-4711";
    u.refreshToken = "RefreshTokenSecret-0815";
    ASSERT_TRUE(replace_user_and_projects(c, u));

    EXPECT_EQ(storedUser(), u);
    EXPECT_EQ(item("u1", Kind::Access), "AccessTokenSecret-4711");
    EXPECT_EQ(item("u1", Kind::Refresh), "RefreshTokenSecret-0815");
    EXPECT_EQ(rawUserTexts()[0], "");
    EXPECT_EQ(rawUserTexts()[1], "");
    // Searches the raw bytes of the database file: the email is stored in the file, but no part of
    // either token text appears anywhere in it.
    const std::string bytes = fileBytes();
    EXPECT_NE(bytes.find("ann@example.com"), std::string::npos);
    EXPECT_EQ(bytes.find("TokenSecret"), std::string::npos);
}

TEST_F(AccountsTest, SigningInAgainReplacesUserAndProjectsAndDropsTheOldUsersItems) {
    // Left by a sign-out that could not reach the credential store: no row points at them.
    ASSERT_TRUE(m_credentials.write("stray", Kind::Access, "stray-access"));
    ASSERT_TRUE(m_credentials.write("stray", Kind::Refresh, "stray-refresh"));

    const User first = makeUser("u1", {makeProject("a"), makeProject("b")});
    ASSERT_TRUE(replace_user_and_projects(c, first));
    EXPECT_EQ(item("stray", Kind::Access), std::nullopt);
    EXPECT_EQ(item("stray", Kind::Refresh), std::nullopt);
    // The interface's user refresh signs the same account in again: its items stay.
    ASSERT_TRUE(replace_user_and_projects(c, first));
    EXPECT_EQ(storedUser(), first);
    // One access item and one refresh item for u1, the same count as after the first sign-in.
    EXPECT_EQ(m_credentials.size(), 2u);

    User second = makeUser("u2", {makeProject("c")});
    ASSERT_TRUE(replace_user_and_projects(c, second));

    EXPECT_EQ(storedUser(), second);
    EXPECT_EQ(count(c, "users"), 1);
    EXPECT_EQ(item("u1", Kind::Access), std::nullopt);
    EXPECT_EQ(item("u1", Kind::Refresh), std::nullopt);
    // u1's items are gone, and u2's two items take their place.
    EXPECT_EQ(m_credentials.size(), 2u);
}

TEST_F(AccountsTest, FailingSignInChangesNothing) {
    User first = makeUser("u1", {makeProject("a"), makeProject("b")});
    ASSERT_TRUE(replace_user_and_projects(c, first));
    const std::vector<std::string> before = rawUserTexts();

    // Two projects with the same id break the unique key on projects.id, so the new name and token
    // must not show up in the stored user either.
    User duplicate = makeUser("u1", {makeProject("x"), makeProject("x")});
    duplicate.token = "newer-access";
    duplicate.name = "Changed";
    auto result = replace_user_and_projects(c, duplicate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), "UNIQUE constraint failed: projects.id");
    EXPECT_EQ(storedUser(), first);

    User other = makeUser("u2", {makeProject("c")});
    // Here the credential store fails instead: the sign-in fails with its message, and both the
    // rows and u1's two items stay as they were.
    m_credentials.setFailing(true);
    result = replace_user_and_projects(c, other);
    m_credentials.setFailing(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), "credential store unavailable");
    EXPECT_EQ(storedUser(), first);
    EXPECT_EQ(rawUserTexts(), before);
    EXPECT_EQ(m_credentials.size(), 2u);

    // The connection is usable afterwards: no transaction was left open.
    ASSERT_TRUE(replace_user_and_projects(c, other));
    EXPECT_EQ(storedUser(), other);
}

TEST_F(AccountsTest, FailedCommitPutsTheTokenItemsBack) {
    User first = makeUser("u1", {makeProject("a")});
    ASSERT_TRUE(replace_user_and_projects(c, first));
    User sameUser = makeUser("u1", {makeProject("b")});
    sameUser.token = "newer-access";
    sameUser.refreshToken = std::nullopt;
    User otherUser = makeUser("u2", {});

    // A busy timeout of zero makes the blocked write fail at once with "database is locked"
    // instead of waiting.
    c.db().setBusyTimeout(0);
    {
        // A writer in another connection keeps the commit from taking the file.
        Connection writer = openRaw();
        // BEGIN IMMEDIATE takes the write lock in the other connection and holds it until that
        // connection goes away at the end of this block.
        writer.db().exec("BEGIN IMMEDIATE");
        // One sign-in for the same user with a new token and no refresh token, and one for another
        // user; neither may leave its changes in the credential store once the write fails.
        for (const User& u : {sameUser, otherUser}) {
            auto result = replace_user_and_projects(c, u);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.message(), "database is locked");
        }
    }
    // first's tokens, read back from the credential store, are unchanged, and only its two items
    // remain.
    EXPECT_EQ(storedUser(), first);
    EXPECT_EQ(m_credentials.size(), 2u);
}

TEST_F(AccountsTest, GetUserIsAbsentWithoutUserRowAndFailsWhenTheStoreCannotBeRead) {
    // A project row with no user row still reads as no user.
    c.db().exec("INSERT INTO projects (id, name) VALUES ('p1', 'Orphan')");
    EXPECT_EQ(storedUser(), std::nullopt);

    ASSERT_TRUE(replace_user_and_projects(c, makeUser("u1", {})));
    // With the store failing, get_user reports the failure instead of returning the user without
    // tokens.
    m_credentials.setFailing(true);
    auto user = get_user(c);
    m_credentials.setFailing(false);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.message(), "credential store unavailable");
}

TEST_F(AccountsTest, OlderFileClearTextTokensAreReadThenMovedOnTheNextRefresh) {
    // Some SQLite builds zero deleted content by default; this one must not rely on that.
    c.db().exec("PRAGMA secure_delete = OFF");
    // A row that holds its tokens as clear text in the token columns, which get_user still reads.
    c.db().exec(
        "INSERT INTO users VALUES ('u1', 'Ann', 'ann@example.com', 'OldAccessClear-1', 'OldRefreshClear-2', "
        "'p1')");
    std::optional<User> user = storedUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->token, "OldAccessClear-1");
    EXPECT_EQ(user->refreshToken, "OldRefreshClear-2");
    EXPECT_EQ(user->currentProjectId, "p1");

    // A refresh that brings no new refresh token keeps the old one, now in the credential store.
    ASSERT_TRUE(update_user_tokens(c, "u1", "NewAccess-3", std::nullopt));
    EXPECT_EQ(rawUserTexts(), (std::vector<std::string>{"", "", "p1"}));
    user = storedUser();
    EXPECT_EQ(user->token, "NewAccess-3");
    EXPECT_EQ(user->refreshToken, "OldRefreshClear-2");
    EXPECT_EQ(item("u1", Kind::Refresh), "OldRefreshClear-2");
    // With secure_delete off, this search would also find the old texts in freed pages, so they
    // must be gone because of the store's own handling.
    EXPECT_EQ(fileBytes().find("Clear-"), std::string::npos);
    EXPECT_EQ(fileBytes().find("NewAccess"), std::string::npos);

    // Signing out of such a row leaves no trace of its tokens in the file either.
    c.db().exec(
        "DELETE FROM users;"
        "INSERT INTO users VALUES ('u1', 'Ann', 'ann@example.com', 'OldAccessClear-5', 'OldRefreshClear-6', "
        "'')");
    // A row in the same state is signed out, and neither of its clear-text tokens may remain in
    // the file.
    ASSERT_TRUE(clear_account_data(c));
    EXPECT_EQ(fileBytes().find("Clear-"), std::string::npos);
}

TEST_F(AccountsTest, TokenRefreshKeepsOrReplacesTheRefreshToken) {
    ASSERT_TRUE(replace_user_and_projects(c, makeUser("u1", {})));
    // No new refresh token keeps "refresh-u1"; a given one replaces it.
    ASSERT_TRUE(update_user_tokens(c, "u1", "a2", std::nullopt));
    EXPECT_EQ(storedUser()->token, "a2");
    EXPECT_EQ(storedUser()->refreshToken, "refresh-u1");

    ASSERT_TRUE(update_user_tokens(c, "u1", "a3", std::string("r3")));
    EXPECT_EQ(storedUser()->token, "a3");
    EXPECT_EQ(storedUser()->refreshToken, "r3");

    m_credentials.setFailing(true);
    EXPECT_FALSE(update_user_tokens(c, "u1", "a4", std::nullopt));
}

TEST_F(AccountsTest, CurrentProjectIsSetOnTheStoredRowOnly) {
    // With no user row this still succeeds, but it creates no row.
    ASSERT_TRUE(set_current_project_id(c, "p9"));
    EXPECT_EQ(count(c, "users"), 0);

    ASSERT_TRUE(replace_user_and_projects(c, makeUser("u1", {})));
    ASSERT_TRUE(set_current_project_id(c, "p9"));
    EXPECT_EQ(storedUser()->currentProjectId, "p9");
}

TEST_F(AccountsTest, SignOutKeepsUndeliveredWorkAsTheSignedOutAccounts) {
    ASSERT_TRUE(replace_user_and_projects(c, makeUser("u1", {makeProject("p1")})));
    ASSERT_TRUE(start_session(c, "p1", kTypeProject, 0, std::nullopt));
    // 'delivered' is done and is the only session that sign-out deletes. 'earlier' is pending and
    // already owned by u0.
    c.db().exec(
        "INSERT INTO sessions (uuid, project_id, start_time, end_time, status) VALUES "
        "('delivered', 'p1', 1, 2, 'done'), ('earlier', 'p1', 3, 4, 'pending');"
        "INSERT INTO session_owners VALUES ('earlier', 'u0')");
    // No session row exists for s1, yet sign-out still records u1 as the owner of its screenshot
    // and log.
    ASSERT_TRUE(save_pending_screenshot(c, "s1", "p1", 1000, "img"));
    ASSERT_TRUE(save_activity_log(c, "s1", "p1", "Editor", "main.cpp", std::nullopt));

    ASSERT_TRUE(clear_account_data(c));
    EXPECT_EQ(count(c, "users") + count(c, "projects"), 0);
    auto pending = get_pending_sessions(c);
    ASSERT_TRUE(pending);
    // The still-running session from start_session and 'earlier' remain pending.
    ASSERT_EQ(pending->size(), 2u) << "only the delivered session is deleted";
    EXPECT_EQ(count(c, "sessions"), 2);
    EXPECT_EQ(count(c, "pending_screenshots"), 1);
    EXPECT_EQ(count(c, "activity_logs"), 1);
    EXPECT_EQ(*get_session_owner(c, pending->at(0).uuid), "u1");
    EXPECT_EQ(*get_session_owner(c, "s1"), "u1");
    EXPECT_EQ(*get_session_owner(c, "earlier"), "u0") << "a recorded owner is never replaced";
    // The running session is closed and given u1 as owner, while 'earlier' keeps u0.
    EXPECT_FALSE(pending->at(0).isActive) << "the running session ends with the sign-out";
    EXPECT_EQ(pending->at(0).endTime, pending->at(0).startTime)
        << "at its last heartbeat (none yet: its start)";
    // Every credential item is removed, not just those of u1.
    EXPECT_EQ(m_credentials.size(), 0u);
    EXPECT_EQ(storedUser(), std::nullopt);
    auto email = get_user_email(c);
    ASSERT_TRUE(email);
    EXPECT_EQ(*email, std::nullopt);

    // A second sign-out with no user row succeeds and deletes none of the kept sessions.
    ASSERT_TRUE(clear_account_data(c));
    EXPECT_EQ(count(c, "sessions"), 2);
}

TEST_F(AccountsTest, UploadQueueHoldsOnlyWhatTheAccountMaySend) {
    // s-mine and s-free (no owner) may go out under u1; s-other belongs to u2.
    c.db().exec(
        "INSERT INTO sessions (uuid, project_id, start_time, status) VALUES "
        "('s-mine', 'p1', 1, 'pending'), ('s-other', 'p1', 2, 'pending'), ('s-free', 'p1', 3, 'pending'),"
        " ('s-done', 'p1', 4, 'done');"
        "INSERT INTO session_owners VALUES ('s-mine', 'u1'), ('s-other', 'u2')");
    // Screenshot ids are 1 to 5 in this order: s-mine 1 and 4, s-other 2 and 5, s-free 3. s-done
    // gets none and, being done, is never listed.
    for (const char* session : {"s-mine", "s-other", "s-free", "s-mine", "s-other"}) {
        ASSERT_TRUE(save_pending_screenshot(c, session, "p1", 1000, "img"));
    }

    struct Case {
        std::optional<std::string> account;
        std::vector<std::string> sessions;
        std::vector<std::int64_t> shots;
    };
    // u1 may send s-mine and the unowned s-free, giving screenshots 1, 3 and 4. u2 gets s-other
    // and s-free, giving 2, 3 and 5. With no account, only s-free and its screenshot 3 are sent.
    for (const Case& k :
         {Case{"u1", {"s-mine", "s-free"}, {1, 3, 4}}, Case{"u2", {"s-other", "s-free"}, {2, 3, 5}},
          Case{std::nullopt, {"s-free"}, {3}}}) {
        auto sessions = get_pending_sessions_for_account(c, k.account);
        ASSERT_TRUE(sessions) << sessions.message();
        std::vector<std::string> uuids;
        for (const Session& s : *sessions) {
            uuids.push_back(s.uuid);
        }
        EXPECT_EQ(uuids, k.sessions) << k.account.value_or("no account");
        EXPECT_EQ(*count_pending_screenshots_for_account(c, k.account),
                  static_cast<std::int64_t>(k.shots.size()));

        // Read two at a time, as the upload pass reads its batches.
        std::vector<std::int64_t> ids;
        // Starting after id 0 includes the first row of a fresh table.
        std::int64_t after = 0;
        for (;;) {
            auto batch = get_pending_screenshots_after(c, after, 2, k.account);
            ASSERT_TRUE(batch) << batch.message();
            if (batch->empty()) {
                break;
            }
            EXPECT_LE(batch->size(), 2u);
            for (const auto& shot : *batch) {
                ids.push_back(shot.id);
            }
            // The next batch starts after the last id seen, and the loop ends with the first empty
            // batch.
            after = batch->back().id;
        }
        EXPECT_EQ(ids, k.shots) << k.account.value_or("no account");
    }
}

TEST_F(AccountsTest, UploadResultsApplyTogetherAndDropOwnersNoLongerNeeded) {
    c.db().exec(
        "INSERT INTO sessions (uuid, project_id, start_time, status) VALUES "
        "('s1', 'p1', 1, 'pending'), ('s2', 'p1', 2, 'pending');"
        "INSERT INTO session_owners VALUES ('s1', 'u1'), ('s2', 'u1')");
    ASSERT_TRUE(save_activity_log(c, "s1", "p1", "Editor", "a", std::nullopt));
    ASSERT_TRUE(save_activity_log(c, "s2", "p1", "Editor", "b", std::nullopt));
    ASSERT_TRUE(save_pending_screenshot(c, "s1", "p1", 1000, "one"));
    ASSERT_TRUE(save_pending_screenshot(c, "s1", "p1", 2000, "two"));

    // s1 becomes done and its logs are deleted, along with screenshot 1; s2 and its log are left
    // untouched.
    ASSERT_TRUE(apply_upload_results(c, {"s1"}, {1}));
    EXPECT_EQ(get_session_by_uuid(c, "s1")->value().status, "done");
    EXPECT_EQ(get_session_by_uuid(c, "s2")->value().status, "pending");
    EXPECT_TRUE(get_activity_logs_for_session(c, "s1")->empty());
    EXPECT_EQ(get_activity_logs_for_session(c, "s2")->size(), 1u);
    EXPECT_EQ(count(c, "pending_screenshots"), 1);
    // The owner row is dropped only once nothing of the session still waits.
    EXPECT_EQ(*get_session_owner(c, "s1"), "u1") << "a screenshot of s1 still waits";

    // Deleting screenshot 2 leaves nothing of s1 waiting, so its owner goes; s2 is still pending
    // and keeps its owner.
    ASSERT_TRUE(apply_upload_results(c, {}, {2}));
    EXPECT_EQ(*get_session_owner(c, "s1"), std::nullopt);
    EXPECT_EQ(*get_session_owner(c, "s2"), "u1");

    // Another connection holding the write lock: the items stay for the next pass.
    auto other = Connection::open(m_path, m_context);
    ASSERT_TRUE(other);
    // With the busy timeout at zero, the call fails right away against the other connection's
    // EXCLUSIVE lock. Its result is ignored, because only the unchanged state matters.
    c.db().exec("PRAGMA busy_timeout = 0");
    other->db().exec("BEGIN EXCLUSIVE");
    (void)apply_upload_results(c, {"s2"}, {});
    other->db().exec("ROLLBACK");
    EXPECT_EQ(get_session_by_uuid(c, "s2")->value().status, "pending");
    // Once the lock is gone, the same call goes through.
    EXPECT_TRUE(apply_upload_results(c, {"s2"}, {}));
    EXPECT_EQ(get_session_by_uuid(c, "s2")->value().status, "done");
}

TEST_F(AccountsTest, ReadRulesForUserAndProjectColumns) {
    ASSERT_TRUE(replace_user_and_projects(c, makeUser("u1", {makeProject("p1")})));
    // A blob is a value that is not text.
    c.db().exec(
        "UPDATE users SET current_project_id = x'7039', refresh_token = NULL;"
        "UPDATE projects SET screenshots_enabled = 2, weekly_limit_hours = 7, daily_limit_hours = NULL");
    ASSERT_TRUE(m_credentials.remove("u1", Kind::Refresh));
    std::optional<User> user = storedUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->currentProjectId, std::nullopt);
    EXPECT_EQ(user->refreshToken, std::nullopt);
    ASSERT_EQ(user->projects.size(), 1u);
    // The value 2 reads as enabled, and the integer 7 reads as 7.0 hours.
    EXPECT_TRUE(user->projects[0].screenshotsEnabled);
    EXPECT_EQ(user->projects[0].weeklyLimitHours, 7.0);
    EXPECT_EQ(user->projects[0].dailyLimitHours, std::nullopt);

    // A NULL flag, or a name stored as a blob, makes get_user fail, while get_user_email can still
    // read the row.
    c.db().exec("UPDATE projects SET screenshots_enabled = NULL");
    EXPECT_FALSE(get_user(c));
    c.db().exec("UPDATE projects SET screenshots_enabled = 0; UPDATE users SET name = x'416e6e'");
    EXPECT_FALSE(get_user(c));
    EXPECT_TRUE(get_user_email(c));
}

TEST_F(AccountsTest, ScreenshotQueueInRowOrder) {
    auto empty = get_pending_screenshots(c);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(*has_pending_screenshots(c));

    ASSERT_TRUE(save_pending_screenshot(c, "s1", "p1", 1000, "first"));
    ASSERT_TRUE(save_pending_screenshot(c, "s2", "p2", 2000, "second"));
    auto shots = get_pending_screenshots(c);
    ASSERT_TRUE(shots);
    ASSERT_EQ(shots->size(), 2u);
    // Ids increase by one per save, and every field round trips unchanged.
    EXPECT_EQ((*shots)[1], (PendingScreenshot{(*shots)[0].id + 1, "s2", "p2", 2000, "second"}));
    EXPECT_TRUE(*has_pending_screenshots(c));

    ASSERT_TRUE(delete_pending_screenshot(c, (*shots)[0].id));
    // Deleting an id that does not exist, such as 999, still succeeds.
    ASSERT_TRUE(delete_pending_screenshot(c, 999));
    shots = get_pending_screenshots(c);
    ASSERT_TRUE(shots);
    ASSERT_EQ(shots->size(), 1u);
    EXPECT_EQ((*shots)[0].imageData, "second");
}

TEST_F(AccountsTest, ActivityLogsPerSessionStampedWithNow) {
    auto none = get_activity_logs_for_session(c, "s1");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(save_activity_log(c, "s1", "p1", "Browser", "Docs", std::string("https://example.com/")));
    // Each log is stamped with the clock's time when it is saved, so the first one ends up 150000
    // ms before the second.
    m_clock.advance(150'000);
    ASSERT_TRUE(save_activity_log(c, "s1", "p1", "Editor", "main.cpp", std::nullopt));
    ASSERT_TRUE(save_activity_log(c, "s2", "p1", "Shell", "bash", std::nullopt));

    auto logs = get_activity_logs_for_session(c, "s1");
    ASSERT_TRUE(logs);
    EXPECT_EQ(*logs, (std::vector<ActivityLog>{
                         {m_clock.nowMs() - 150'000, "Browser", "Docs", std::string("https://example.com/")},
                         {m_clock.nowMs(), "Editor", "main.cpp", std::nullopt},
                     }));

    // Only s1's two logs go; s2's log stays.
    ASSERT_TRUE(delete_activity_logs_for_session(c, "s1"));
    EXPECT_EQ(count(c, "activity_logs"), 1);
}

/// A credential store that, at every call, checks whether another connection could write the file
/// right now: a call made while a transaction holds the write lock would keep the timer waiting.
class LockProbeStore final : public ports::CredentialStore {
public:
    explicit LockProbeStore(std::filesystem::path path) : m_path(std::move(path)) {}
    common::Result<std::optional<std::string>> read(std::string_view uuid, Kind kind) override {
        probe();
        return m_inner.read(uuid, kind);
    }
    common::Result<void> write(std::string_view uuid, Kind kind, std::string_view secret) override {
        probe();
        return m_inner.write(uuid, kind, secret);
    }
    common::Result<void> remove(std::string_view uuid, Kind kind) override {
        probe();
        return m_inner.remove(uuid, kind);
    }
    common::Result<void> removeAllExcept(std::string_view uuid) override {
        probe();
        return m_inner.removeAllExcept(uuid);
    }
    int calls = 0;
    int callsWhileLocked = 0;

private:
    // The probe opens a second connection to the same file with no busy wait. If BEGIN IMMEDIATE
    // fails there, another connection holds the write lock, and the call is counted as made while
    // locked.
    void probe() {
        ++calls;
        SQLite::Database other(m_path.string(), SQLite::OPEN_READWRITE);
        other.setBusyTimeout(0);
        try {
            other.exec("BEGIN IMMEDIATE");
            other.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
            ++callsWhileLocked;
        }
    }
    std::filesystem::path m_path;
    // Stores the items, so the store functions still see working reads and writes.
    platform::MemoryCredentialStore m_inner;
};

TEST_F(AccountsTest, SignInAndSignOutNeverCallTheCredentialStoreInsideAWriteTransaction) {
    LockProbeStore probe(m_path);
    // A connection on the same file whose credential store is the probe, so every store call made
    // by sign-in and sign-out is checked.
    StoreContext context{m_clock, probe};
    auto conn = Connection::open(m_path, context);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(replace_user_and_projects(*conn, makeUser("u1", {makeProject("a")})));
    ASSERT_TRUE(replace_user_and_projects(*conn, makeUser("u2", {makeProject("b")})));
    // The failing sign-in with duplicate project ids is included, so its undo path is probed as
    // well.
    ASSERT_FALSE(replace_user_and_projects(*conn, makeUser("u3", {makeProject("c"), makeProject("c")})));
    ASSERT_TRUE(clear_account_data(*conn));
    // The lower bound shows the probe really ran during these calls before its zero count is
    // trusted.
    EXPECT_GT(probe.calls, 8);
    EXPECT_EQ(probe.callsWhileLocked, 0);
}

}  // namespace
}  // namespace kelvora::store
