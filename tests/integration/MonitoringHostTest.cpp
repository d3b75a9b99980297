// The whole monitoring path through kelvora-headless: its own Xvfb with openbox, input synthesized
// through XTest, screenshots and samples in the database, and both uploaded to the local service.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "support/XvfbServer.h"
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kelvora::test {
namespace {

class MonitoringHostTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        KELVORA_NEEDS_SERVICE(m_server.running(), "Xvfb with openbox");
        m_d = XOpenDisplay(m_server.name().c_str());
        ASSERT_NE(m_d, nullptr);
    }
    void TearDown() override {
        if (m_d != nullptr) {
            XCloseDisplay(m_d);
        }
        ServiceFixture::TearDown();
    }

    /// A mapped, focused window with a title and a class, as an editor would have.
    void showEditor() {
        const Window w = XCreateSimpleWindow(m_d, DefaultRootWindow(m_d), 100, 100, 640, 480, 0, 0, 0x336699);
        XStoreName(m_d, w, "notes.txt - Editor");
        const std::string cls = std::string("editor") + '\0' + "Editor" + '\0';
        XChangeProperty(m_d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
        XMapWindow(m_d, w);
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = w;
        request.xclient.message_type = XInternAtom(m_d, "_NET_ACTIVE_WINDOW", False);
        request.xclient.format = 32;
        request.xclient.data.l[0] = 2;
        XSync(m_d, False);
        std::this_thread::sleep_for(200ms);
        XSendEvent(m_d, DefaultRootWindow(m_d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &request);
        XSync(m_d, False);
    }

    void work() {
        for (int i = 0; i < 20; ++i) {
            XTestFakeRelativeMotionEvent(m_d, 30, 10, 0);
            XSync(m_d, False);
            std::this_thread::sleep_for(20ms);
        }
        for (const KeySym key : {KeySym{XK_h}, KeySym{XK_e}, KeySym{XK_y}}) {
            const KeyCode code = XKeysymToKeycode(m_d, key);
            XTestFakeKeyEvent(m_d, code, True, 0);
            XTestFakeKeyEvent(m_d, code, False, 0);
        }
        XSync(m_d, False);
    }

    XvfbServer m_server{{.windowManager = true}};
    Display* m_d = nullptr;
};

TEST_F(MonitoringHostTest, ATimerRunCountsInputTakesScreenshotsAndSamplesAndUploadsThem) {
    storeUser(signIn());
    showEditor();
    HeadlessProcess::Options options =
        hostOptions({"--capture-interval", "1", "--sample-interval", "1", "--upload-interval", "1"});
    options.env["DISPLAY"] = m_server.name();
    HeadlessProcess& host = startHostWith(options);
    const std::string permissions = host.callRaw("check_permissions");
    EXPECT_NE(permissions.find(R"({"accessibility":true,"screenRecording":true,)"), std::string::npos)
        << permissions;

    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    const std::string uuid = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    ASSERT_FALSE(uuid.empty());
    work();

    // The heartbeat writes the counts of the X11 listener.
    ASSERT_TRUE(eventually([&] {
        return std::stoll(scalar("SELECT keyboard_events FROM sessions WHERE uuid = '" + uuid + "'")) >= 3 &&
               std::stoll(scalar("SELECT mouse_events FROM sessions WHERE uuid = '" + uuid + "'")) >= 5;
    })) << host.stderrText();
    ASSERT_TRUE(waitForLine("Monitor: Screenshot saved.")) << host.stderrText();
    ASSERT_TRUE(waitForLine("Activity Log: app=\"Editor\", title=\"notes.txt - Editor\", url=none"))
        << host.stderrText();

    // The upload pass delivers both.
    ASSERT_TRUE(eventually([&] { return !serviceScreenshots().empty(); }, 30s));
    const json shot = serviceScreenshots().front();
    EXPECT_EQ(shot.value("sessionUuid", shot.value("session_uuid", "")), uuid) << shot.dump();
    ASSERT_TRUE(eventually(
        [&] {
            auto sessions = serviceSessions();
            return sessions.count(uuid) == 1 && !sessions[uuid]["activityLogs"].empty();
        },
        30s));
    const json sample = serviceSessions()[uuid]["activityLogs"].front();
    EXPECT_NE(sample.dump().find("notes.txt - Editor"), std::string::npos) << sample.dump();

    ASSERT_EQ(host.call("stop_timer")["ok"], nullptr);
    EXPECT_TRUE(waitForLine("Monitor: Stopping Capture Loop (Inactive)"));
    EXPECT_EQ(finishHost(), 0);
}

TEST_F(MonitoringHostTest, NoMonitoringLeavesOnlyTheScriptedInput) {
    storeUser(signIn());
    HeadlessProcess::Options options = hostOptions({"--no-monitoring", "--capture-interval", "1"});
    options.env["DISPLAY"] = m_server.name();
    HeadlessProcess& host = startHostWith(options);
    ASSERT_EQ(host.call("start_timer")["ok"], nullptr);
    work();
    host.send(R"({"input": {"type": "key"}})");
    const std::string uuid = scalar("SELECT uuid FROM sessions WHERE is_active = 1");
    ASSERT_TRUE(eventually(
        [&] { return scalar("SELECT keyboard_events FROM sessions WHERE uuid = '" + uuid + "'") == "1"; }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(scalar("SELECT keyboard_events FROM sessions WHERE uuid = '" + uuid + "'"), "1");
    EXPECT_EQ(count("pending_screenshots"), 0);
    EXPECT_TRUE(stdoutHas("Monitor: monitoring is switched off"));
    EXPECT_EQ(finishHost(), 0);
}

}  // namespace
}  // namespace kelvora::test
