// What the tray menu items do (the quit behind "quit": QuitAndRestartTest).
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;
using platform::RecordingShell;
using W = RecordingShell::WindowCall;

// Adds nothing to EngineFixture: each test below drives m_app through onTrayMenu or call(), then
// reads what the recording shell and the notifier captured.
class TrayActionsTest : public EngineFixture {};

TEST_F(TrayActionsTest, ItemsShowWindowsRunTheTimerAndSignOut) {
    signIn({project("p1", "Alpha")});

    // "show" must produce exactly Show followed by Focus on the main window, in that order, and
    // must emit no event to the web view.
    m_app.onTrayMenu("show");
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"main", WindowAction::Show}, {"main", WindowAction::Focus}}));
    EXPECT_TRUE(m_shell.events().empty());

    // Clearing the shell first means the window calls checked next come from "login" alone.
    m_shell.clear();
    m_app.onTrayMenu("login");
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"main", WindowAction::Show}, {"main", WindowAction::Focus}}));
    // Besides bringing the window forward, "login" emits one request-login event; its payload is
    // not inspected.
    EXPECT_EQ(m_shell.payloads("request-login").size(), 1u);

    m_app.onTrayMenu("start_timer");
    EXPECT_EQ(activeSessions().size(), 1u);
    m_app.onTrayMenu("stop_timer");
    EXPECT_TRUE(activeSessions().empty());

    m_shell.clear();
    // Display-only items and an unknown id are all ignored: none of them may emit an event or
    // touch a window.
    for (const char* inert : {"status", "project_display", "something else"}) {
        m_app.onTrayMenu(inert);
    }
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_TRUE(m_shell.windowCalls().empty());

    m_app.onTrayMenu("logout");
    // After logout, check_auth answers JSON null, and the tray is rebuilt with the four signed-out
    // items checked in TrayMenuTest.
    EXPECT_EQ(*call("check_auth"), Json(nullptr));
    EXPECT_EQ(m_shell.payloads("logout-user").size(), 1u);
    EXPECT_EQ(m_shell.menus().back().size(), 4u);

    // "login" without a main window does nothing.
    m_shell.clear();
    // With the main window gone, the request-login event is suppressed too, not only the window
    // calls.
    m_shell.removeWindow("main");
    m_app.onTrayMenu("login");
    EXPECT_TRUE(m_shell.events().empty());
}

TEST_F(TrayActionsTest, TheMenuFollowsEverySelectionOfTheCurrentProject) {
    signIn({project("p1", "Alpha"), project("p2", "Beta")});
    // Item 2 of the signed-in menu is the project label; the email passed here only fills the
    // status item.
    m_app.update_tray(true, "ada@example.test");
    ASSERT_EQ(m_shell.menus().back()[2].text, "Project: Alpha");

    // Selected in the main view while nothing runs: the menu names the new project at once.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p2"}}).ok());
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Beta");
    // Starting from the tray uses the project just selected, not the one current at sign-in.
    m_app.onTrayMenu("start_timer");
    ASSERT_EQ(activeSessions().size(), 1u);
    EXPECT_EQ(activeSessions()[0].projectId, "p2") << "the project the menu names is the one that starts";

    // While it runs, a selection switches tracking and the menu with it.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p1"}}).ok());
    EXPECT_EQ(m_shell.menus().back()[2].text, "Project: Alpha");
    // Item 4 is the stop item, and it stays enabled because the timer keeps running across the
    // switch.
    EXPECT_EQ(m_shell.menus().back()[4], (MenuItem{"stop_timer", "Stop Timer", true}));

    // A selection of nothing leaves no project to start.
    ASSERT_TRUE(call("set_current_project", {{"projectId", ""}}).ok());
    // An empty projectId counts as no selection, so item 3 keeps the Start Timer label but is
    // disabled.
    EXPECT_EQ(m_shell.menus().back()[3], (MenuItem{"start_timer", "Start Timer", false}));
}

TEST_F(TrayActionsTest, ARefusedStartFromTheTrayIsShownAsANotification) {
    struct Case {
        const char* what;
        std::vector<store::Project> projects;
        std::optional<std::string> current;
        const char* body;
    };
    // Every round is refused before a session exists; only the body differs per cause, while the
    // title, tag and single action stay the same.
    const Case cases[] = {
        {"daily limit reached", {project("p1", "Alpha", 0.5)}, "p1", kDailyLimitMessage},
        {"weekly limit reached",
         {project("p1", "Alpha", std::nullopt, 10.0, 10.0)},
         "p1",
         kWeeklyLimitMessage},
        {"no project chosen", {project("p1", "Alpha")}, std::nullopt, "Choose a project in Kelvora first."},
    };
    const std::int64_t now = m_clock.nowMs();
    // Added once before the loop, this finished session runs from one hour before now to one
    // minute before now, so it puts 59 minutes on p1 for each round signed in below.
    addFinished("p1", now - 3'600'000, now - 60'000);
    for (const auto& c : cases) {
        // Cleared each round so that the single-notification check counts only that round's
        // refusal.
        m_notifier.clear();
        signIn(c.projects, c.current);
        m_app.onTrayMenu("start_timer");
        EXPECT_TRUE(activeSessions().empty()) << c.what;
        const auto shown = m_notifier.notifications();
        ASSERT_EQ(shown.size(), 1u) << c.what;
        EXPECT_EQ(shown[0].title, "Timer not started") << c.what;
        EXPECT_EQ(shown[0].body, c.body) << c.what;
        EXPECT_EQ(shown[0].tag, "timer") << c.what;
        ASSERT_EQ(shown[0].actions.size(), 1u);
        EXPECT_EQ(shown[0].actions[0].id, "show");
    }
    // The notification's action brings the main window forward.
    m_shell.clear();
    // Index 0 is the last round's notification, because the notifier was cleared just before that
    // round.
    ASSERT_TRUE(m_notifier.choose(0, "show"));
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"main", WindowAction::Show}, {"main", WindowAction::Focus}}));

    // A start that happens, or finds the timer running, shows nothing.
    m_notifier.clear();
    signIn({project("p1", "Alpha")});
    m_app.onTrayMenu("start_timer");
    // The second start finds the timer running: it adds no session and shows no notification.
    m_app.onTrayMenu("start_timer");
    EXPECT_EQ(activeSessions().size(), 1u);
    EXPECT_TRUE(m_notifier.notifications().empty());
}

TEST_F(TrayActionsTest, ALimitReachedWhileTheMainWindowIsAwayIsShownAsANotification) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "main window hidden" : "main window shown");
        m_notifier.clear();
        // Emptying the sessions table keeps the first round's tracked time from counting again in
        // the second round.
        auto conn = db();
        conn.db().exec("DELETE FROM sessions");
        signIn({project("p1", "Alpha", 1.0)});
        (void)m_shell.window("main", hidden ? WindowAction::Hide : WindowAction::Show);
        const std::int64_t start = m_clock.nowMs();
        // The finished session lasts 3'589'000 ms, so 11 s of running at tickAt(start + 11'000)
        // bring the day to exactly 3'600'000 ms, one hour, which the first round reports as 100%
        // of today's limit.
        addFinished("p1", start - 3'590'000, start - 1000);
        ASSERT_TRUE(call("start_timer").ok());
        tickAt(start + 11'000);
        ASSERT_EQ(m_shell.payloads("limit-reached").size(), hidden ? 2u : 1u);
        // Notifications are read only after the shell's queued main-thread tasks have run.
        m_shell.runMainTasks();
        const auto shown = m_notifier.notifications();
        if (!hidden) {
            // The main view shows the message itself: the desktop has only the warning that the
            // limit is reached (once a day, so the hidden round below gets none).
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].title, "100% of today's limit for Alpha");
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Timer stopped");
        EXPECT_EQ(shown[0].body, kDailyLimitMessage);
    }
}

}  // namespace
}  // namespace kelvora::core
