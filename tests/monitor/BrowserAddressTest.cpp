#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "monitor/BrowserAddress.h"
#include "monitor/BrowserTable.h"
#include "monitor/ExtensionBrowserUrl.h"

namespace kelvora::monitor {
namespace {

using ports::BrowserTabReport;

TEST(BrowserTableTest, FirstMatchingRowDecidesTheFamily) {
    struct Case {
        const char* application;
        std::optional<BrowserFamily> family;
    };
    const Case cases[] = {
        {"Google Chrome", BrowserFamily::Chromium},
        {"Safari Technology Preview", BrowserFamily::Safari},
        {"Firefox Developer Edition", BrowserFamily::Firefox},
        {"Microsoft Edge", BrowserFamily::Chromium},
        {"Opera GX", BrowserFamily::Chromium},
        {"Chromium", BrowserFamily::Chromium},
        // X11 window classes.
        {"Google-chrome", BrowserFamily::Chromium},
        {"firefox", BrowserFamily::Firefox},
        {"firefox-esr", BrowserFamily::Firefox},
        {"Brave-browser", BrowserFamily::Chromium},
        {"Microsoft-edge", BrowserFamily::Chromium},
        {"Vivaldi-stable", BrowserFamily::Chromium},
        {"gnome-terminal-server", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browserFamilyOf(c.application), c.family) << c.application;
    }
}

TEST(BrowserAddressTest, CleansAndFiltersAddresses) {
    struct Case {
        const char* raw;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
        {"  https://example.org/\n", "https://example.org/"},
        {"https://ann:secret@example.org/path", "https://example.org/path"},
        {"https://ann@example.org", "https://example.org"},
        {"http://a:b@c@example.org:8080/x", "http://example.org:8080/x"},
        // An '@' after the authority belongs to the path or query, not to a user name.
        {"https://example.org/people/@ann?to=x@y", "https://example.org/people/@ann?to=x@y"},
        {"https://example.org?mail=a@b", "https://example.org?mail=a@b"},
        {"ftp://user:pw@files.example.org/", "ftp://files.example.org/"},
        {"file:///home/ann/notes.html", "file:///home/ann/notes.html"},
        {"http", "http"},
        {"about:blank", std::nullopt},
        {"missing value", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanBrowserAddress(c.raw), c.cleaned) << c.raw;
    }
}

TEST(BrowserAddressTest, MatchesWindowTitleToTheReportedTab) {
    struct Case {
        const char* window;
        const char* tab;
        const char* browserWindowTitle;
        bool matches;
    };
    const Case cases[] = {
        {"Example Domain - Chromium", "Example Domain", "", true},
        {"Example Domain - Google Chrome - Work", "Example Domain", "", true},
        {"Example Domain \u2014 Mozilla Firefox", "Example Domain", "", true},
        {"Example Domain", "Example Domain", "", true},
        {"Whatever the window says", "Other", "Whatever the window says", true},
        // A longer page title that merely starts like the tab's, or another tab altogether.
        {"Example Domains - Chromium", "Example Domain", "", false},
        {"Inbox - Chromium", "Example Domain", "", false},
        {"Chromium", "", "", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        BrowserTabReport report;
        report.tabTitle = c.tab;
        report.windowTitle = c.browserWindowTitle;
        EXPECT_EQ(titleMatches(c.window, report), c.matches) << c.window << " / " << c.tab;
    }
}

class FixedRelay final : public ports::BrowserRelay {
public:
    std::vector<BrowserTabReport> reports(std::chrono::milliseconds /*timeout*/) override {
        ++asked;
        return list;
    }
    std::vector<BrowserTabReport> list;
    int asked = 0;
};

BrowserTabReport focusedTab(std::string family, std::int64_t pid, std::string title, std::string address) {
    BrowserTabReport report;
    report.family = std::move(family);
    report.browserPid = pid;
    report.focused = true;
    report.tabTitle = std::move(title);
    report.address = std::move(address);
    return report;
}

/// The address for a front window of `application` titled `title`, owned by process `pid` (0: unknown).
std::optional<std::string> ask(ExtensionBrowserUrl& url, std::string application, std::string title,
                               std::int64_t pid) {
    ports::ActiveWindowInfo window;
    window.appName = std::move(application);
    window.title = std::move(title);
    if (pid != 0) {
        window.processId = pid;
    }
    return url.addressFor(window, std::chrono::milliseconds(500));
}

TEST(ExtensionBrowserUrlTest, TakesTheAddressOnlyForTheReportingBrowsersFrontWindow) {
    FixedRelay relay;
    relay.list = {focusedTab("chromium", 100, "Docs", "https://bob:pw@docs.example.org/d/1"),
                  focusedTab("firefox", 200, "News", "https://news.example.org/")};
    BrowserTabReport privateWindow = focusedTab("firefox", 300, "", "");
    privateWindow.privateWindow = true;
    relay.list.push_back(privateWindow);
    ExtensionBrowserUrl url(relay);

    struct Case {
        const char* application;
        const char* title;
        std::int64_t pid;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"Chromium", "Docs - Chromium", 100, "https://docs.example.org/d/1"},
        {"Chromium", "Docs - Chromium", 0, "https://docs.example.org/d/1"},
        {"firefox", "News \u2014 Mozilla Firefox", 200, "https://news.example.org/"},
        // Same title, but the window belongs to another process, or to the other family.
        {"Chromium", "Docs - Chromium", 101, std::nullopt},
        {"firefox", "Docs - Chromium", 100, std::nullopt},
        // The browser in front shows another page than the one its extension reported.
        {"Chromium", "Mail - Chromium", 100, std::nullopt},
        // A private window in front: its title never matches a report, and it has none.
        {"firefox", "Private \u2014 Mozilla Firefox Private Browsing", 300, std::nullopt},
        // Safari-type browsers have no extension here.
        {"Safari", "Docs - Chromium", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(url, c.application, c.title, c.pid), c.address) << c.application << " / " << c.title;
    }
}

TEST(ExtensionBrowserUrlTest, AsksNoRelayForOtherApplications) {
    FixedRelay relay;
    relay.list = {focusedTab("chromium", 100, "Terminal", "https://example.org/")};
    ExtensionBrowserUrl url(relay);
    EXPECT_EQ(ask(url, "gnome-terminal-server", "Terminal", 100), std::nullopt);
    EXPECT_EQ(relay.asked, 0);
}

TEST(ExtensionBrowserUrlTest, TwoBrowsersClaimingOneWindowGiveNoAddress) {
    FixedRelay relay;
    relay.list = {focusedTab("chromium", 0, "Docs", "https://one.example.org/"),
                  focusedTab("chromium", 0, "Docs", "https://two.example.org/")};
    ExtensionBrowserUrl url(relay);
    EXPECT_EQ(ask(url, "Google-chrome", "Docs - Google Chrome", 0), std::nullopt);
    relay.list[1].focused = false;
    EXPECT_EQ(ask(url, "Google-chrome", "Docs - Google Chrome", 0), "https://one.example.org/");
}

TEST(ExtensionBrowserUrlTest, APrivateFrontWindowIsToldSoItsTitleIsWithheld) {
    FixedRelay relay;
    BrowserTabReport privateReport = focusedTab("chromium", 100, "", "");
    privateReport.privateWindow = true;
    BrowserTabReport unfocused = focusedTab("firefox", 200, "", "");
    unfocused.focused = false;
    relay.list = {privateReport, unfocused, focusedTab("chromium", 300, "Docs", "https://docs.example.org/")};
    ExtensionBrowserUrl url(relay);

    struct Case {
        const char* application;
        const char* title;
        std::int64_t pid;
        bool privateWindow;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        // The extension of the owning browser reports its focused window as private.
        {"Chromium", "Private Heron Page 9999 - Chromium", 100, true, std::nullopt},
        // Process unknown: a private report of the family is enough.
        {"Chromium", "Docs - Chromium", 0, true, std::nullopt},
        // The owning browser's extension sees no focused window: the front one is hidden from it.
        {"firefox", "Anything \u2014 Mozilla Firefox", 200, true, std::nullopt},
        // Another browser process of the family, with an ordinary report.
        {"Chromium", "Docs - Chromium", 300, false, "https://docs.example.org/"},
        // A browser without any relay: nothing is known.
        {"firefox", "Anything \u2014 Mozilla Firefox", 400, false, std::nullopt},
    };
    for (const auto& c : cases) {
        ports::ActiveWindowInfo window;
        window.appName = c.application;
        window.title = c.title;
        if (c.pid != 0) {
            window.processId = c.pid;
        }
        const ports::BrowserPage page = url.pageFor(window, std::chrono::milliseconds(500));
        EXPECT_EQ(page.privateWindow, c.privateWindow) << c.application << " / " << c.title << " / " << c.pid;
        EXPECT_EQ(page.address, c.address) << c.application << " / " << c.title << " / " << c.pid;
    }
}

TEST(BrowserAddressTest, TitlesCarryingTheBrowsersPrivateMarkAreRecognised) {
    struct Case {
        const char* application;
        const char* title;
        bool marked;
    };
    const Case cases[] = {
        {"firefox", "Private Heron \u2014 Mozilla Firefox Private Browsing", true},
        {"firefox-esr", "Mozilla Firefox Private Browsing", true},
        {"Chromium", "Private Heron Page 9999 - Chromium (Incognito)", true},
        {"Google-chrome", "Mail - Google Chrome - Incognito", true},
        {"Microsoft-edge", "Mail - [InPrivate] - Microsoft Edge", false},
        {"Microsoft-edge", "Mail - Microsoft Edge [InPrivate]", true},
        // A page about private browsing keeps its title: the mark must follow the page's title.
        {"firefox", "Private Browsing explained \u2014 Mozilla Firefox", false},
        {"Chromium", "Incognito mode - Chromium", false},
        // Not a browser: never.
        {"gnome-terminal-server", "notes - Private Browsing", false},
        {"Chromium", "Docs - Chromium", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titleMarksPrivateWindow(c.application, c.title), c.marked)
            << c.application << " / " << c.title;
    }
}

}  // namespace
}  // namespace kelvora::monitor
