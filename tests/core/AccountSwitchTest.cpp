// Transitions that end tracking without a stop command: project switches that start nothing, breaks
// under a start, sign-outs and sign-ins of another account. Each must leave the rows, the tracking
// flag, "timer-active" and the tray telling the same story.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "core/ServiceLink.h"
#include "service/RecordJson.h"
#include "store/UploadQueue.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

// The fake clock counts milliseconds.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

class AccountSwitchTest : public EngineFixture {
protected:
    /// The tray menu's start and stop items as last set.
    std::pair<bool, bool> startStopEnabled() {
        // Empty when no menu was set since the last clear, which reads as both items disabled.
        const auto menus = m_shell.menus();
        if (menus.empty()) {
            return {};
        }
        const auto& menu = menus.back();
        bool start = false;
        bool stop = false;
        for (const auto& item : menu) {
            // An item counts only when it is present and enabled; the results are ORed over the
            // whole menu.
            start = start || (item.id == "start_timer" && item.enabled);
            stop = stop || (item.id == "stop_timer" && item.enabled);
        }
        return {start, stop};
    }

    // The text of the "status" item in the last menu set, or empty when there is none.
    std::string statusLine() {
        const auto menus = m_shell.menus();
        if (menus.empty()) {
            return {};
        }
        for (const auto& item : menus.back()) {
            if (item.id == "status") {
                return item.text;
            }
        }
        return {};
    }

    // A second account with its own uuid, tokens and project, distinct from the fixture's first
    // account.
    static store::User otherUser() {
        store::User u;
        u.uuid = "user-2";
        u.name = "Bo";
        u.email = "bo@example.test";
        u.token = "access-2";
        u.refreshToken = "refresh-2";
        u.projects = {project("q1", "Other")};
        u.currentProjectId = "q1";
        return u;
    }

    // Gives nullopt both when the lookup fails and when the session has no owner.
    std::optional<std::string> ownerOf(const std::string& uuid) {
        auto conn = db();
        auto owner = store::get_session_owner(conn, uuid);
        return owner ? *owner : std::nullopt;
    }
};

TEST_F(AccountSwitchTest, ASwitchToNoProjectStopsTrackingEverywhere) {
    signIn({project("p1", "Alpha")});
    ASSERT_TRUE(call("start_timer").ok());
    // Clearing the shell means the checks below see only what the project switch emitted.
    m_shell.clear();

    // "" reads back as no current project: the running session closes and nothing starts.
    ASSERT_TRUE(call("set_current_project", {{"projectId", ""}}).ok());
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_FALSE(activity().is_tracking);
    // Exactly one timer-active event, false, is expected.
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
    ASSERT_FALSE(m_shell.menus().empty());
    // With no current project, start is disabled as well as stop.
    EXPECT_EQ(startStopEnabled(), std::make_pair(false, false));
    EXPECT_EQ(*call("get_timer_status"), Json(false));
}

TEST_F(AccountSwitchTest, StartDuringABreakEndsTheBreakFirst) {
    signIn({project("p1", "Alpha")});
    ASSERT_TRUE(
        call("start_break", {{"policyId", "pol-1"}, {"durationMinutes", 15}, {"targetName", "Tea"}}).ok());
    EXPECT_EQ(startStopEnabled(), std::make_pair(false, true)) << "a break is a running timer";

    // Two minutes pass so the break's end time is distinct from its start.
    m_clock.advance(2 * kMinute);
    m_shell.clear();
    ASSERT_TRUE(call("start_timer").ok());
    auto active = activeSessions();
    ASSERT_EQ(active.size(), 1u) << "no work session beside the break";
    EXPECT_EQ(active[0].projectType, "Project");
    EXPECT_EQ(active[0].projectId, "p1");
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].projectType, "WorkBreakPolicy");
    // The break row closes at the moment the work timer starts.
    EXPECT_EQ(rows[0].endTime, m_clock.nowMs());
    EXPECT_TRUE(activity().is_tracking);
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{true});
    EXPECT_EQ(startStopEnabled(), std::make_pair(false, true));
}

TEST_F(AccountSwitchTest, SignOutEndsTrackingAndTellsTheInterface) {
    // Both sign-out paths run on one fixture, signing in again at the top of each round.
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced sign-out" : "logout command");
        signIn({project("p1", "Alpha")});
        ASSERT_TRUE(call("start_timer").ok());
        // One tick a second later records a heartbeat before the sign-out.
        tickAt(m_clock.nowMs() + kSecond);
        m_shell.clear();
        if (forced) {
            (void)m_app.serviceLink().api().logout_and_fail("Token refresh failed");
        } else {
            ASSERT_TRUE(call("logout").ok());
        }
        EXPECT_TRUE(activeSessions().empty());
        EXPECT_FALSE(activity().is_tracking);
        EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
        EXPECT_EQ(statusLine(), "Not Logged In");
    }
}

TEST_F(AccountSwitchTest, FailingCredentialRemovalStillLeavesTheSignedOutState) {
    signIn({project("p1", "Alpha")});
    ASSERT_TRUE(call("start_timer").ok());
    m_shell.clear();
    // Removing credentials now fails, yet tracking and the tray must still show the signed-out
    // state.
    m_credentials.setFailing(true);
    auto result = call("logout");
    EXPECT_FALSE(result.ok()) << "the failure is reported";
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_FALSE(activity().is_tracking);
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
    ASSERT_FALSE(m_shell.menus().empty());
    EXPECT_EQ(statusLine(), "Not Logged In");
    // A null result from check_auth means no user is signed in.
    EXPECT_EQ(*call("check_auth"), Json(nullptr));
}

TEST_F(AccountSwitchTest, SigningInAsAnotherAccountSignsTheFirstOutFirst) {
    signIn({project("p1", "Alpha")});
    ASSERT_TRUE(call("start_timer").ok());
    // The last heartbeat comes 30 seconds after the start; the session must end exactly there.
    const std::int64_t lastBeat = m_clock.nowMs() + 30 * kSecond;
    tickAt(lastBeat);
    const std::string firstSession = sessions().at(0).uuid;
    {
        auto conn = db();
        // A screenshot is left pending for the first session, to check it is never counted for the
        // second account.
        ASSERT_TRUE(store::save_pending_screenshot(conn, firstSession, "p1", lastBeat, "img"));
    }
    // Five more seconds pass before the new sign-in, so an end time equal to lastBeat shows the
    // session was closed at its heartbeat, not at sign-in.
    m_clock.advance(5 * kSecond);
    m_shell.clear();

    ASSERT_TRUE(call("login", {{"user", service::toJson(otherUser())}}).ok());

    // The first account's work is its own, ended at its last heartbeat; nothing runs for the second.
    EXPECT_TRUE(activeSessions().empty());
    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].endTime, lastBeat);
    EXPECT_EQ(ownerOf(firstSession), "user-1");
    EXPECT_FALSE(activity().is_tracking);
    EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{false});
    // The first account's access token is gone: the read succeeds but holds no value.
    EXPECT_FALSE(m_credentials.read("user-1", ports::CredentialStore::Kind::Access)->has_value());
    EXPECT_EQ(*m_credentials.read("user-2", ports::CredentialStore::Kind::Access), "access-2");
    EXPECT_EQ(statusLine(), "Logged in as bo@example.test");
    EXPECT_EQ(startStopEnabled(), std::make_pair(true, false));

    // The next ticks track nobody: no split into the second account's project.
    tickAt(m_clock.nowMs() + 11 * kMinute);
    tickAt(m_clock.nowMs() + kSecond);
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_TRUE(activeSessions().empty());
    {
        auto conn = db();
        auto mine = store::get_pending_sessions_for_account(conn, std::string("user-2"));
        ASSERT_TRUE(mine);
        EXPECT_TRUE(mine->empty()) << "the first account's session never goes up as the second's";
        auto shots = store::count_pending_screenshots_for_account(conn, std::string("user-2"));
        ASSERT_TRUE(shots);
        EXPECT_EQ(*shots, 0);
    }

    // Signing in again as the same account (the interface's user refresh) changes no tracking.
    ASSERT_TRUE(call("start_timer").ok());
    m_shell.clear();
    ASSERT_TRUE(call("login", {{"user", service::toJson(otherUser())}}).ok());
    EXPECT_EQ(activeSessions().size(), 1u);
    EXPECT_TRUE(activity().is_tracking);
    EXPECT_TRUE(m_shell.payloads("timer-active").empty());
}

}  // namespace
}  // namespace kelvora::core
