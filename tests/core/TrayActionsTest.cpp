// What the tray menu items do (the quit behind "quit": QuitAndRestartTest).
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;
using platform::RecordingShell;
using W = RecordingShell::WindowCall;

class TrayActionsTest : public EngineFixture {};

TEST_F(TrayActionsTest, ItemsShowWindowsRunTheTimerAndSignOut) {
    signIn({project("p1", "Alpha")});

    m_app.onTrayMenu("show");
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"main", WindowAction::Show}, {"main", WindowAction::Focus}}));
    EXPECT_TRUE(m_shell.events().empty());

    m_shell.clear();
    m_app.onTrayMenu("login");
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"main", WindowAction::Show}, {"main", WindowAction::Focus}}));
    EXPECT_EQ(m_shell.payloads("request-login").size(), 1u);

    m_app.onTrayMenu("start_timer");
    EXPECT_EQ(activeSessions().size(), 1u);
    m_app.onTrayMenu("stop_timer");
    EXPECT_TRUE(activeSessions().empty());

    m_shell.clear();
    for (const char* inert : {"status", "project_display", "something else"}) {
        m_app.onTrayMenu(inert);
    }
    EXPECT_TRUE(m_shell.events().empty());
    EXPECT_TRUE(m_shell.windowCalls().empty());

    m_app.onTrayMenu("logout");
    EXPECT_EQ(*call("check_auth"), Json(nullptr));
    EXPECT_EQ(m_shell.payloads("logout-user").size(), 1u);
    EXPECT_EQ(m_shell.menus().back().size(), 4u);

    // "login" without a main window does nothing.
    m_shell.clear();
    m_shell.removeWindow("main");
    m_app.onTrayMenu("login");
    EXPECT_TRUE(m_shell.events().empty());
}

}  // namespace
}  // namespace kelvora::core
