/*
 * Checks buildTrayMenu and ellipsize without an engine. A signed-out state yields four items. A
 * signed-in state yields seven at fixed indexes, whose enabled flags follow permission, project
 * and running state. Long project names are cut by characters and end in an ellipsis.
 */
#include "core/TrayMenu.h"

#include <gtest/gtest.h>

namespace kelvora::core {
namespace {

TEST(TrayMenuTest, SignedOutHasFourItems) {
    auto menu = buildTrayMenu({});
    std::vector<MenuItem> expected = {{"show", "Show Quorvane", true},
                                      {"status", "Not Logged In", false},
                                      {"login", "Login", true},
                                      {"quit", "Quit", true}};
    EXPECT_EQ(menu, expected);
}

TEST(TrayMenuTest, SignedInItemsFollowPermissionsProjectAndRunningState) {
    struct Case {
        const char* what;
        bool permitted, hasProject, running;
        const char* startText;
        bool startEnabled, stopEnabled;
    };
    // Start is enabled only when permitted, with a project and not running. Stop is enabled only
    // while running, and the permissions note stays in the start label even then.
    const Case cases[] = {
        {"ready", true, true, false, "Start Timer", true, false},
        {"permissions missing", false, true, false, "Start Timer (Permissions Missing)", false, false},
        {"running, whatever the permissions", false, true, true, "Start Timer (Permissions Missing)", false,
         true},
        {"no current project", true, false, false, "Start Timer", false, false},
    };
    for (const auto& c : cases) {
        TrayMenuState s;
        s.signedIn = true;
        s.email = "ada@example.test";
        s.permitted = c.permitted;
        s.hasProject = c.hasProject;
        s.running = c.running;
        s.projectName = "Alpha";
        auto menu = buildTrayMenu(s);
        ASSERT_EQ(menu.size(), 7u) << c.what;
        EXPECT_EQ(menu[1], (MenuItem{"status", "Logged in as ada@example.test", false}));
        EXPECT_EQ(menu[2], (MenuItem{"project_display", "Project: Alpha", false}));
        EXPECT_EQ(menu[3], (MenuItem{"start_timer", c.startText, c.startEnabled})) << c.what;
        EXPECT_EQ(menu[4], (MenuItem{"stop_timer", "Stop Timer", c.stopEnabled})) << c.what;
        EXPECT_EQ(menu[5], (MenuItem{"logout", "Logout", true}));
        EXPECT_EQ(menu[6], (MenuItem{"quit", "Quit", true}));
    }
}

TEST(TrayMenuTest, LongProjectNamesAreCutWithAnEllipsis) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // max counts characters including the ellipsis: "Alphabet" with 5 keeps four letters plus the
    // ellipsis, and spaces left just before the cut are dropped.
    const Case cases[] = {
        {"Alpha", 5, "Alpha"},
        {"Alphabet", 5, "Alph\u2026"},
        {"Ab   cdefgh", 5, "Ab\u2026"},  // no spaces before the ellipsis
        {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc", 4, "\u00c4\u00d6\u00dc\u2026"},  // characters, not bytes
        {"\u00c4\u00d6\u00dc\u00e4", 4, "\u00c4\u00d6\u00dc\u00e4"},
        {"", 3, ""},
    };
    // The non-ASCII cases take several bytes per character in UTF-8; a string of exactly max
    // characters comes back unchanged even though its byte length is larger.
    for (const auto& c : cases) {
        EXPECT_EQ(ellipsize(c.text, c.max), c.expected) << c.text;
    }

    TrayMenuState s;
    s.signedIn = true;
    s.projectName = std::string(30, 'x') + " and a much longer tail";
    const std::string label = buildTrayMenu(s)[2].label;
    // The name is cut to 40 characters before the "Project: " prefix is added: 30 x's plus 9 more
    // characters plus the ellipsis make 40.
    EXPECT_EQ(label, "Project: " + std::string(30, 'x') + " and a mu\u2026");
}

}  // namespace
}  // namespace kelvora::core
