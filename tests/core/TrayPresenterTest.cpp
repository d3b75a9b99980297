/*
 * Tests how tray state becomes tray output. trayText is checked as a pure mapping from a TrayLook
 * and a style to the four TrayText strings. The engine-driven tests then check three things. The
 * state icon is rendered once per state and reused from a cache. Texts are pushed once per
 * displayed second. A failed icon render still lets texts through and is retried on the next tick.
 */
#include "core/TrayPresenter.h"

#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace kelvora::core {
namespace {

// Milliseconds, the unit of m_clock and tickAt.
constexpr std::int64_t kSecond = 1000;

TEST(TrayTextTest, LabelAndTooltipPerStateAndStyle) {
    struct Case {
        TrayLook look;
        config::TrayStyle style;
        TrayText expected;
    };
    using enum ports::TrayState;
    const auto compact = config::TrayStyle::Compact;
    const auto picture = config::TrayStyle::Picture;
    // The tooltip tells the time to the minute (a countdown rounded up), so it changes once a minute
    // while the label changes every second.
    const Case cases[] = {
        {{SignedOut, "--:--:--", ""}, compact, {"", "", "Kelvora", "Not Logged In"}},
        {{Running, "01:02:03", "Website"},
         compact,
         {"01:02:03", "00:00:00", "Kelvora", "Website: 1 h 02 min"}},
        {{Running, "01:02:59", "Website"},
         compact,
         {"01:02:59", "00:00:00", "Kelvora", "Website: 1 h 02 min"}},
        {{Running, "00:59:59", "Website"}, compact, {"00:59:59", "00:00:00", "Kelvora", "Website: 59 min"}},
        {{Running, "123:02:03", "Website"},
         compact,
         {"123:02:03", "000:00:00", "Kelvora", "Website: 123 h 02 min"}},
        {{Running, "01:02:03", "Website"}, picture, {"", "", "Kelvora", "Website: 1 h 02 min"}},
        {{Running, "--:--:--", "Website"}, picture, {"", "", "Kelvora", "Website: --:--:--"}},
        {{Stopped, "00:42:10", "Website"},
         compact,
         {"00:42:10", "00:00:00", "Kelvora", "Website: 42 min (stopped)"}},
        {{Stopped, "00:00:00", ""}, compact, {"", "", "Kelvora", "No project selected"}},
        {{OnBreak, "00:04:59", "Lunch"}, compact, {"00:04:59", "00:00:00", "Kelvora", "Lunch: 5 min left"}},
        {{OnBreak, "00:04:00", ""}, compact, {"00:04:00", "00:00:00", "Kelvora", "Break: 4 min left"}},
        {{OnBreak, "00:00:01", ""}, compact, {"00:00:01", "00:00:00", "Kelvora", "Break: 1 min left"}},
        {{OnBreak, "00:00:00", ""}, compact, {"00:00:00", "00:00:00", "Kelvora", "Break: 0 min left"}},
    };
    // Running tooltips round down to the minute, so 01:02:59 gives 1 h 02 min, while break
    // countdowns round up, so 00:04:59 gives 5 min and 00:00:01 gives 1 min. The second field is
    // the label with every digit set to 0, so 123:02:03 gives 000:00:00. The picture style,
    // signed-out and an empty stopped state leave both label fields empty.
    for (const auto& c : cases) {
        EXPECT_EQ(trayText(c.look, c.style), c.expected) << c.look.time << " " << c.look.subject;
    }
}

class CompactTrayTest : public EngineFixture {};

TEST_F(CompactTrayTest, TheStateIconIsDrawnOncePerStateAndTheTimeGoesToTheLabel) {
    signIn({project("p1", "Alpha")});
    const std::int64_t start = m_clock.nowMs();
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(start + 1 * kSecond);
    tickAt(start + 2 * kSecond);
    // Two ticks in the running state must not re-render; the icon is set once, when the state
    // changes.
    ASSERT_EQ(m_shell.iconSets(), 1) << "one icon for the running state, not one a second";
    const auto icon = m_shell.icon();
    ASSERT_EQ(icon.size(), std::size(ports::kStateIconSizes));
    for (std::size_t i = 0; i < icon.size(); ++i) {
        EXPECT_EQ(icon[i].width, ports::kStateIconSizes[i]);
        EXPECT_EQ(icon[i].height, ports::kStateIconSizes[i]);
    }
    // The fixture's icons carry the state in their first pixel, which is how the drawn state is
    // identified here.
    EXPECT_EQ(icon[0].pixels[0], static_cast<std::uint8_t>(TrayState::Running));
    EXPECT_TRUE(m_icons.texts().empty()) << "the time picture is not drawn in the compact style";
    const auto texts = m_shell.trayTexts();
    // One text per displayed second: the ticks at 1 s and 2 s give two entries, and 2 s of running
    // shows as 0 min in the tooltip.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], (TrayText{"00:00:02", "00:00:00", "Kelvora", "Alpha: 0 min"}));

    // The same second again changes nothing.
    tickAt(start + 2 * kSecond + 400);
    EXPECT_EQ(m_shell.trayTexts().size(), 2u);

    // Stopped, then running again: the running icon comes from the cache.
    ASSERT_TRUE(call("stop_timer").ok());
    tickAt(start + 3 * kSecond);
    ASSERT_TRUE(call("start_timer").ok());
    tickAt(start + 4 * kSecond);
    // Three sets, for running, stopped and running again, but only two renders: the second running
    // icon is taken from the cache.
    EXPECT_EQ(m_shell.iconSets(), 3);
    EXPECT_EQ(m_icons.states(), (std::vector<TrayState>{TrayState::Running, TrayState::Stopped}));
}

TEST_F(CompactTrayTest, ABreakAndASignOutShowTheirOwnState) {
    signIn({project("p1", "Alpha")});
    const std::int64_t start = m_clock.nowMs();
    ASSERT_TRUE(
        call("start_break", {{"policyId", "b1"}, {"durationMinutes", 5}, {"targetName", "Lunch"}}).ok());
    tickAt(start + 1 * kSecond);
    EXPECT_EQ(m_shell.icon().at(0).pixels[0], static_cast<std::uint8_t>(TrayState::OnBreak));
    // One second into a 5-minute break the countdown is 4:59, which rounds up to 5 min.
    EXPECT_EQ(m_shell.trayTexts().back().tooltipText, "Lunch: 5 min left");

    ASSERT_TRUE(call("logout").ok());
    tickAt(start + 2 * kSecond);
    EXPECT_EQ(m_shell.icon().at(0).pixels[0], static_cast<std::uint8_t>(TrayState::SignedOut));
    EXPECT_EQ(m_shell.trayTexts().back(), (TrayText{"", "", "Kelvora", "Not Logged In"}));
}

TEST_F(CompactTrayTest, AnIconThatCannotBeDrawnKeepsTheCurrentOneAndIsTriedAgain) {
    signIn({project("p1", "Alpha")});
    m_icons.setFailing(true);
    const std::int64_t start = m_clock.nowMs();
    tickAt(start + 1 * kSecond);
    // While rendering fails no icon is set, yet the tray texts are still updated.
    EXPECT_EQ(m_shell.iconSets(), 0);
    EXPECT_EQ(m_shell.trayTexts().size(), 1u) << "the texts still follow";
    m_icons.setFailing(false);
    tickAt(start + 2 * kSecond);
    // The next tick retries the render for the same state and sets the icon once it succeeds.
    EXPECT_EQ(m_shell.iconSets(), 1);
}

}  // namespace
}  // namespace kelvora::core
