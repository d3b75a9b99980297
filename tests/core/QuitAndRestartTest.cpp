// Quitting (the tray's Quit, a termination signal) and the restart after an update, against a
// running timer: the quit ends the session before it goes, the restart never does.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "store/UploadQueue.h"

namespace kelvora::core {
namespace {

using namespace std::chrono_literals;
using platform::RecordingShell;
using W = RecordingShell::WindowCall;

class QuitAndRestartTest : public EngineFixture {
protected:
    /// Runs main-thread tasks until the quit has decided: the process ended, or a window was shown.
    void settleQuit() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!m_shell.exitCode() && m_shell.windowCalls().empty() &&
               std::chrono::steady_clock::now() < deadline) {
            m_shell.runMainTasks();
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string activeRows() {
        auto conn = db();
        SQLite::Statement q(conn.db(), "SELECT count(*) FROM sessions WHERE is_active = 1");
        q.executeStep();
        return q.getColumn(0).getString();
    }
};

TEST_F(QuitAndRestartTest, QuitWaitsForQueuedScreenshots) {
    {
        auto conn = db();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(store::save_pending_screenshot(conn, "s1", "p1", 1000 + i, "UklGRg==").ok());
        }
    }
    m_app.onTrayMenu("quit");
    settleQuit();
    EXPECT_EQ(m_shell.exitCode(), std::nullopt);
    EXPECT_EQ(m_shell.windowCalls(),
              (std::vector<W>{{"quit", WindowAction::Show}, {"quit", WindowAction::Focus}}));

    {
        auto conn = db();
        conn.db().exec("DELETE FROM pending_screenshots");
    }
    m_shell.clear();
    m_app.onTrayMenu("quit");
    settleQuit();
    EXPECT_EQ(m_shell.exitCode(), 0);
    EXPECT_TRUE(m_shell.windowCalls().empty());
}

TEST_F(QuitAndRestartTest, QuitAndSignalEndTheRunningSessionAtOnceAndExitAfterTheDelivery) {
    signIn({project("p1", "Website")});
    for (bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "signal" : "tray quit");
        m_shell.clear();
        ASSERT_TRUE(engine().start_timer_internal().ok());
        ASSERT_EQ(activeRows(), "1");
        if (signal) {
            m_app.terminate();
        } else {
            m_app.onTrayMenu("quit");
        }
        // Ended before anything is sent; the exit itself waits for the delivery, off this thread.
        EXPECT_EQ(activeRows(), "0");
        EXPECT_EQ(m_shell.exitCode(), std::nullopt);
        settleQuit();
        EXPECT_EQ(m_shell.exitCode(), 0);
    }
}

TEST_F(QuitAndRestartTest, RestartWaitsForTheEndOfTheTimerAndNeverEndsIt) {
    signIn({project("p1", "Website")});
    int restarts = 0;
    EXPECT_TRUE(m_app.restartNowOrDefer([&] { ++restarts; })) << "no timer: at once";

    ASSERT_TRUE(engine().start_timer_internal().ok());
    EXPECT_FALSE(m_app.restartNowOrDefer([&] { ++restarts; }));
    m_shell.runMainTasks();
    EXPECT_EQ(activeRows(), "1") << "the timer runs on";
    EXPECT_EQ(restarts, 0);

    ASSERT_TRUE(engine().stop_timer_internal().ok());
    m_shell.runMainTasks();
    EXPECT_EQ(restarts, 1);
    // Once only.
    ASSERT_TRUE(engine().start_timer_internal().ok());
    ASSERT_TRUE(engine().stop_timer_internal().ok());
    m_shell.runMainTasks();
    EXPECT_EQ(restarts, 1);

    // A quit while a restart waits: the quit wins.
    ASSERT_TRUE(engine().start_timer_internal().ok());
    EXPECT_FALSE(m_app.restartNowOrDefer([&] { ++restarts; }));
    m_app.onTrayMenu("quit");
    settleQuit();
    EXPECT_EQ(m_shell.exitCode(), 0);
    EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace kelvora::core
