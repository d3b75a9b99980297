/*
 * Tests the path from a long silence in input to the idle window and the user's answer to it.
 * workThenIdle starts a timer, feeds a gap straight to onIdleGapDetected, runs the tasks the
 * handler posted to the main thread and clears the shell's record, so each test begins with a
 * stopped session waiting for an answer. Answers go through the process_idle_choice command, whose
 * keep and resume flags decide whether the gap is deducted and whether a new session starts. The
 * tests read the outcome back from the session rows, the state's idle time, the window calls and
 * the emitted events.
 */
#include "core/IdleHandling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;
using platform::RecordingShell;

// The fake clock counts milliseconds, so seconds are scaled by this before advancing it.
constexpr std::int64_t kSecond = 1000;

class IdleHandlingTest : public EngineFixture {
protected:
    /// A work session that ran and was stopped by an idle gap of `gap` seconds.
    void workThenIdle(std::uint64_t gap) {
        // Two projects, so a test can switch the current project to p2 while the gap still belongs
        // to the session of p1.
        signIn({project("p1", "Alpha"), project("p2", "Beta")});
        ASSERT_TRUE(call("start_timer").ok());
        // The clock moves a minute beyond the gap, so the running session spans more time than the
        // gap it is charged with.
        m_clock.advance(static_cast<std::int64_t>(gap + 60) * kSecond);
        onIdleGapDetected(m_app, gap);
        // The handler posts its work to the main thread; running it here and then clearing the
        // record leaves only what the answer causes for the tests to see.
        m_shell.runMainTasks();
        m_shell.clear();
    }
};

TEST_F(IdleHandlingTest, InputAfterFiveSilentMinutesStopsTheTimerAndOpensTheIdleWindow) {
    // Hooks the gap detection to the scripted input, so delivered events go through the real
    // listener.
    start_idle_check(m_app);
    signIn({project("p1", "Alpha")});
    ASSERT_TRUE(call("start_timer").ok());
    m_shell.clear();

    // 299 s of silence is one second short of the 300 s threshold, so this key press only
    // refreshes the last input.
    m_clock.advance(299 * kSecond);
    ASSERT_TRUE(m_input.deliver({InputEventType::KeyDown}));
    m_clock.advance(301 * kSecond);
    // The next 301 s of silence make this move end a gap of 301 s, even though a move of (3, 4) is
    // short.
    ASSERT_TRUE(m_input.deliver({InputEventType::MouseMoved, 3, 4}));
    EXPECT_TRUE(m_shell.events().empty()) << "the listener thread only posts to the main thread";
    m_shell.runMainTasks();

    const std::vector<RecordingShell::WindowCall> expected = {
        {"idle", WindowAction::Show}, {"idle", WindowAction::Unminimize}, {"idle", WindowAction::Focus}};
    EXPECT_EQ(m_shell.windowCalls(), expected);
    std::vector<std::string> names;
    for (const auto& e : m_shell.events()) {
        names.push_back(e.name);
    }
    // The gap is announced internally first, then the stop publishes timer-active, then idle_ended
    // carries the gap seconds to the window.
    EXPECT_EQ(names, (std::vector<std::string>{"internal:idle_gap_detected", "timer-active", "idle_ended"}));
    EXPECT_EQ(m_shell.payloads("idle_ended"), std::vector<Json>{301});
    EXPECT_EQ(m_app.state().idleTime(), 301u);
    EXPECT_EQ(*call("get_idle_time"), Json(301));
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_FALSE(activity().is_tracking);

    // While stopped, input is ignored: no second gap.
    m_shell.clear();
    // Tracking is off after the stop, so even 1000 s of silence produce no event.
    m_clock.advance(1000 * kSecond);
    ASSERT_TRUE(m_input.deliver({InputEventType::KeyDown}));
    m_shell.runMainTasks();
    EXPECT_TRUE(m_shell.events().empty());
}

TEST_F(IdleHandlingTest, GapHandlerIgnoresBadPayloadsAndKeepsTheGapWithoutIdleWindow) {
    signIn({project("p1", "Alpha")});
    // A string, a negative, a fractional and a null payload are each refused before any state
    // changes or any task is posted.
    for (const Json& bad : {Json("300"), Json(-5), Json(1.5), Json(nullptr)}) {
        onIdleGapDetected(m_app, bad);
        EXPECT_EQ(m_app.state().idleTime(), std::nullopt) << bad.dump();
    }
    EXPECT_TRUE(m_shell.events().empty());

    // With the idle window gone, a valid gap is still stored, but nothing is shown and no
    // idle_ended is sent.
    m_shell.removeWindow("idle");
    onIdleGapDetected(m_app, 420);
    m_shell.runMainTasks();
    EXPECT_EQ(m_app.state().idleTime(), 420u);
    EXPECT_TRUE(m_shell.windowCalls().empty());
    EXPECT_TRUE(m_shell.payloads("idle_ended").empty());
}

TEST_F(IdleHandlingTest, TheFourAnswers) {
    struct Case {
        bool keep, resume;
        std::int64_t deducted;
    };
    // Keeping the gap deducts nothing; dropping it deducts all 300 s; resuming adds a second,
    // active row.
    const Case cases[] = {{true, true, 0}, {true, false, 0}, {false, true, 300}, {false, false, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("keep ") + (c.keep ? "true" : "false") + ", resume " +
                     (c.resume ? "true" : "false"));
        {
            // Each case starts with an empty table, so rows[0] is always the session the gap
            // interrupted.
            auto conn = db();
            conn.db().exec("DELETE FROM sessions");
        }
        workThenIdle(300);
        ASSERT_TRUE(
            call("process_idle_choice", {{"idleTime", 300}, {"keep", c.keep}, {"resume", c.resume}}).ok());
        auto rows = sessions();
        ASSERT_EQ(rows.size(), c.resume ? 2u : 1u);
        EXPECT_EQ(rows[0].idleSeconds, 300);
        EXPECT_EQ(rows[0].deductedSeconds, c.deducted);
        EXPECT_FALSE(rows[0].isActive);
        EXPECT_EQ(activity().is_tracking, c.resume);
        if (c.resume) {
            EXPECT_TRUE(rows[1].isActive);
            // The shell was cleared in workThenIdle, so the resume is the only timer-active since
            // then.
            EXPECT_EQ(m_shell.payloads("timer-active"), std::vector<Json>{true});
        }
        EXPECT_EQ(m_app.state().idleTime(), std::nullopt);
        EXPECT_EQ(m_shell.windowCalls().back(), (RecordingShell::WindowCall{"idle", WindowAction::Hide}));
        (void)call("stop_timer");
    }
}

TEST_F(IdleHandlingTest, AnswerGoesToTheSessionTheGapInterruptedWhateverProjectIsCurrent) {
    workThenIdle(600);
    // The idle project names the interrupted session's project, not the current one.
    EXPECT_EQ(*call("get_idle_project"), (Json{{"id", "p1"}, {"name", "Alpha"}}));
    // The user picks another project before answering: the gap still belongs to Alpha's session,
    // and the idle window goes on naming Alpha.
    ASSERT_TRUE(call("set_current_project", {{"projectId", "p2"}}).ok());
    EXPECT_EQ(*call("get_idle_project"), (Json{{"id", "p1"}, {"name", "Alpha"}}));
    ASSERT_TRUE(call("process_idle_choice", {{"idleTime", 600}, {"keep", false}, {"resume", false}}).ok());
    EXPECT_EQ(sessions()[0].projectId, "p1");
    EXPECT_EQ(sessions()[0].idleSeconds, 600);
    EXPECT_EQ(sessions()[0].deductedSeconds, 600);
    EXPECT_EQ(m_app.state().idleTime(), std::nullopt);
    // Answered: the window would now name the current project.
    EXPECT_EQ(*call("get_idle_project"), (Json{{"id", "p2"}, {"name", "Beta"}}));
    EXPECT_EQ(m_shell.windowCalls().back(), (RecordingShell::WindowCall{"idle", WindowAction::Hide}));

    // Without a current project nothing is written and the idle time stays, but the window closes.
    signIn({project("p1", "Alpha")}, std::nullopt);
    m_app.state().setIdleTime(600);
    m_shell.clear();
    ASSERT_TRUE(call("process_idle_choice", {{"idleTime", 600}, {"keep", false}, {"resume", true}}).ok());
    EXPECT_EQ(m_app.state().idleTime(), 600u);
    EXPECT_TRUE(activeSessions().empty());
    EXPECT_EQ(m_shell.windowCalls(), (std::vector<RecordingShell::WindowCall>{{"idle", WindowAction::Hide}}));
    EXPECT_EQ(*call("get_idle_project"), Json(nullptr));
}

// Where the desktop keeps the focus elsewhere, the idle window may wait unseen behind other windows:
// a moment after it asked for the focus, the tray item asks for attention and a notification says
// that it waits (its "Answer" brings the window up again), until the gap is answered. A window that
// got the focus needs neither.
TEST_F(IdleHandlingTest, AnIdleWindowLeftWithoutFocusIsAnnouncedUntilAnswered) {
    // Runs the main-thread tasks until `done` or a few seconds have passed.
    auto settle = [this](const std::function<bool()>& done) {
        // The focus check runs from a delayed main-thread task, so the loop keeps running tasks
        // every 20 ms for the delay plus five seconds of margin.
        const auto until = std::chrono::steady_clock::now() + kIdleFocusCheckDelay + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < until) {
            m_shell.runMainTasks();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    auto attention = [this] {
        const auto texts = m_shell.trayTexts();
        return !texts.empty() && texts.back().attention;
    };

    workThenIdle(300);
    // Half a second past the check's delay, the notifier is empty only because the window held the
    // focus.
    const auto checked =
        std::chrono::steady_clock::now() + kIdleFocusCheckDelay + std::chrono::milliseconds(500);
    settle([&] { return std::chrono::steady_clock::now() > checked; });
    EXPECT_TRUE(m_notifier.notifications().empty()) << "the focused window needs no reminder";
    ASSERT_TRUE(call("process_idle_choice", {{"idleTime", 300}, {"keep", false}, {"resume", true}}).ok());

    // From here the window cannot get the focus, which makes the delayed check announce the
    // waiting window.
    m_shell.refuseFocus(true);
    m_clock.advance(60 * kSecond);
    onIdleGapDetected(m_app, 420);
    tickAt(m_clock.nowMs());
    settle([&] { return !m_notifier.notifications().empty(); });
    const auto notes = m_notifier.notifications();
    ASSERT_EQ(notes.size(), 1u);
    // The 420 s gap is shown as 7 minutes.
    EXPECT_EQ(notes[0].title, "You were idle for 7 minutes");
    EXPECT_NE(notes[0].body.find("The idle window is waiting for your answer."), std::string::npos);
    EXPECT_EQ(notes[0].tag, "idle");
    EXPECT_TRUE(attention());
    EXPECT_NE(m_shell.trayTexts().back().tooltipText.find("waiting for your answer"), std::string::npos);

    m_shell.clear();
    // The notification's "answer" action shows, unminimizes and focuses the idle window, the same
    // three calls as when a gap opens it.
    ASSERT_TRUE(m_notifier.choose(0, "answer"));
    const std::vector<RecordingShell::WindowCall> raised = {
        {"idle", WindowAction::Show}, {"idle", WindowAction::Unminimize}, {"idle", WindowAction::Focus}};
    EXPECT_EQ(m_shell.windowCalls(), raised);

    ASSERT_TRUE(call("process_idle_choice", {{"idleTime", 420}, {"keep", true}, {"resume", false}}).ok());
    EXPECT_FALSE(attention()) << "the answer ends the request for attention";
}

}  // namespace
}  // namespace kelvora::core
