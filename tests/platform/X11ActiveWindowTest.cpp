#include "platform/x11/X11ActiveWindow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/TestServices.h"
#include "support/XvfbServer.h"
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;

struct TestWindow {
    std::optional<std::string> netWmName;  // UTF-8
    std::optional<std::string> wmName;     // Latin-1 (STRING)
    std::optional<std::pair<std::string, std::string>> wmClass;
};

class X11ActiveWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(m_server.running(), "Xvfb with openbox");
        m_d = XOpenDisplay(m_server.name().c_str());
        ASSERT_NE(m_d, nullptr);
    }
    void TearDown() override {
        if (m_d != nullptr) {
            XCloseDisplay(m_d);
        }
    }

    /// Maps a window described by `props` and waits until the window manager made it the active one.
    Window showWindow(const TestWindow& props) {
        const Window w = XCreateSimpleWindow(m_d, DefaultRootWindow(m_d), 10, 10, 300, 200, 0, 0, 0xFFFFFF);
        if (props.netWmName) {
            XChangeProperty(m_d, w, XInternAtom(m_d, "_NET_WM_NAME", False),
                            XInternAtom(m_d, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(props.netWmName->data()),
                            static_cast<int>(props.netWmName->size()));
        }
        if (props.wmName) {
            XChangeProperty(m_d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(props.wmName->data()),
                            static_cast<int>(props.wmName->size()));
        }
        if (props.wmClass) {
            const std::string both = props.wmClass->first + '\0' + props.wmClass->second + '\0';
            XChangeProperty(m_d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(both.data()),
                            static_cast<int>(both.size()));
        }
        XMapWindow(m_d, w);
        XSync(m_d, False);
        const Atom active = XInternAtom(m_d, "_NET_ACTIVE_WINDOW", False);
        // Asks the window manager to activate it, as a pager would.
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = w;
        request.xclient.message_type = active;
        request.xclient.format = 32;
        request.xclient.data.l[0] = 2;
        request.xclient.data.l[1] = CurrentTime;
        for (int i = 0; i < 500; ++i) {
            if (i % 20 == 0) {
                XSendEvent(m_d, DefaultRootWindow(m_d), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &request);
                XSync(m_d, False);
            }
            Atom type = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(m_d, DefaultRootWindow(m_d), active, 0, 1, False, XA_WINDOW, &type,
                                   &format, &count, &after, &data) == Success &&
                data != nullptr) {
                const Window now = count == 1 ? *reinterpret_cast<Window*>(data) : 0;
                XFree(data);
                if (now == w) {
                    return w;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the window manager did not activate the window";
        return w;
    }

    test::XvfbServer m_server{{.windowManager = true}};
    Display* m_d = nullptr;
};

std::string ownProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST_F(X11ActiveWindowTest, ReadsTitleAndApplicationOfTheActiveWindow) {
    struct Case {
        const char* what;
        TestWindow props;
        std::string title;
        std::string app;
    };
    const Case cases[] = {
        {"UTF-8 name and class",
         {"Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC",
          "fallback", std::pair("xterm", "XTerm")},
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC",
         "XTerm"},
        {"only a Latin-1 WM_NAME",
         {std::nullopt, "caf\xE9 cr\xE8me", std::pair("ed", "Editor")},
         "caf\xC3\xA9 cr\xC3\xA8me",
         "Editor"},
        {"no WM_CLASS: the process name",
         {"Untitled", std::nullopt, std::nullopt},
         "Untitled",
         ownProcessName()},
        {"no title at all", {std::nullopt, std::nullopt, std::pair("a", "Quiet")}, "", "Quiet"},
    };
    X11ActiveWindow reader(m_server.name());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Window w = showWindow(c.props);
        auto info = reader.frontWindow(2s);
        ASSERT_TRUE(info) << info.message();
        EXPECT_EQ(info->title, c.title);
        EXPECT_EQ(info->appName, c.app);
        EXPECT_EQ(info->windowId, w);
        EXPECT_EQ(info->processId, static_cast<std::int64_t>(getpid())) << "through X-Resource";
        XDestroyWindow(m_d, w);
        XSync(m_d, False);
    }
}

TEST_F(X11ActiveWindowTest, WindowsThatCloseWhileReadGiveAnErrorOrAnAnswer) {
    // Windows open and close as fast as the server allows while the reader asks; every answer is
    // either a window's data or an error text, and the reader never stalls or crashes.
    X11ActiveWindow reader(m_server.name());
    std::atomic<bool> done{false};
    std::thread churn([&] {
        Display* d = XOpenDisplay(m_server.name().c_str());
        for (int i = 0; i < 150; ++i) {
            const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
            XStoreName(d, w, "short-lived");
            XMapWindow(d, w);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
            XDestroyWindow(d, w);
            XSync(d, False);
        }
        XCloseDisplay(d);
        done = true;
    });
    int answers = 0;
    while (!done) {
        auto info = reader.frontWindow(2s);
        if (info) {
            ++answers;
        } else {
            EXPECT_FALSE(info.message().empty());
        }
    }
    churn.join();
    const Window w = showWindow({"after", std::nullopt, std::pair("x", "After")});
    auto info = reader.frontWindow(2s);
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->title, "after");
    EXPECT_EQ(info->windowId, w);
}

TEST_F(X11ActiveWindowTest, AStoppedServerCostsTheCallerOnlyItsTimeOut) {
    X11ActiveWindow reader(m_server.name());
    showWindow({"t", std::nullopt, std::pair("x", "X")});
    ASSERT_TRUE(reader.frontWindow(2s));

    ASSERT_EQ(::kill(m_server.pid(), SIGSTOP), 0);
    const auto before = std::chrono::steady_clock::now();
    auto stalled = reader.frontWindow(300ms);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(::kill(m_server.pid(), SIGCONT), 0);
    EXPECT_FALSE(stalled);
    EXPECT_LT(took, 1500ms);

    auto again = reader.frontWindow(2s);
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(again->title, "t");
}

TEST(X11ActiveWindowTextTest, CompoundTextAndLatin1BecomeUtf8) {
    EXPECT_EQ(latin1ToUtf8("na\xEFve"), "na\xC3\xAFve");
    EXPECT_EQ(compoundTextToUtf8("plain"), "plain");
    EXPECT_EQ(compoundTextToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(compoundTextToUtf8("a\x1B%G\xE2\x82\xAC\x1B%@b"),
              "a\xE2\x82\xAC"
              "b");
    // A Japanese character set designated to GL: its bytes are not ASCII.
    EXPECT_EQ(compoundTextToUtf8("x\x1B$(B\x30\x21\x1B(By"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace kelvora::platform
