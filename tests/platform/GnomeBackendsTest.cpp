// The GNOME backends against a real headless GNOME Shell with Kelvora's extension installed by
// `kelvora-headless --install-gnome-extension`, and the real xdg-desktop-portal with its GNOME
// backend, all started around this program by scripts/with-gnome.sh (see tests/platform/CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/SessionPermissions.h"
#include "platform/SessionProbe.h"
#include "platform/gnome/GnomeShellWindow.h"
#include "platform/gnome/PortalScreenshot.h"
#include "support/ChildProcess.h"
#include "support/HeadlessProcess.h"
#include "support/TempDir.h"
#include "support/TestServices.h"
#include "tray/VipsSupport.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

/// Files the portal left in the session's home (it writes its pictures there).
int picturesLeft() {
    int count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(env("KELVORA_GNOME_HOME"), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".png") {
            ++count;
        }
    }
    return count;
}

/// Sets (or with an empty `value` removes) the portal's stored screenshot answer for programs outside
/// a sandbox, in the session's real permission store.
void storeScreenshotAnswer(const std::string& value) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    const char* store = "org.freedesktop.impl.portal.PermissionStore";
    GVariant* reply = nullptr;
    if (value.empty()) {
        reply = g_dbus_connection_call_sync(bus, store, "/org/freedesktop/impl/portal/PermissionStore", store,
                                            "DeletePermission",
                                            g_variant_new("(sss)", "screenshot", "screenshot", ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_clear_error(&error);  // nothing stored is fine
    } else {
        const gchar* values[] = {value.c_str(), nullptr};
        reply = g_dbus_connection_call_sync(
            bus, store, "/org/freedesktop/impl/portal/PermissionStore", store, "SetPermission",
            g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", values), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    g_object_unref(bus);
}

class GnomeBackendsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(!env("KELVORA_GNOME_HOME").empty(), "GNOME Shell (scripts/with-gnome.sh)");
    }

    /// A GTK window of a native Wayland client with `appId` and `title`, shown.
    std::unique_ptr<test::ChildProcess> showWindow(const std::string& appId, const std::string& title) {
        test::ChildProcess::Options options;
        options.argv = {"/usr/bin/python3", KELVORA_PROBE_WINDOW, appId, title};
        options.env = {{"GDK_BACKEND", "wayland"}, {"DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"}};
        options.pipeInput = true;
        auto window = std::make_unique<test::ChildProcess>(options);
        EXPECT_NE(window->waitForLine("shown", 15s), "") << window->stderrText();
        return window;
    }

    /// The front window once its application is `appId` (GNOME Shell hands the focus on shortly after
    /// the window is mapped).
    static common::Result<ports::ActiveWindowInfo> frontWindowOf(ports::ActiveWindow& front,
                                                                 const std::string& appId) {
        common::Result<ports::ActiveWindowInfo> info = common::Error{"never asked"};
        for (int i = 0; i < 200; ++i) {
            info = front.frontWindow(2s);
            if (info && info->appName == appId) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return info;
    }
};

TEST_F(GnomeBackendsTest, TheInstalledExtensionFitsThisShell) {
    const fs::path folder =
        fs::path(env("XDG_DATA_HOME")) / "gnome-shell" / "extensions" / gnome::kExtensionUuid;
    std::ifstream entry(folder / "extension.js");
    const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    // GNOME Shell 43 and 44 load legacy scripts; the ES-module variant would fail to load here.
    EXPECT_NE(text.find("function init()"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find("export default"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "metadata.json"));
}

TEST_F(GnomeBackendsTest, TheExtensionTellsTheFocusedWindow) {
    GnomeShellActiveWindow front;
    const std::string title = "Zeitplan – Übersicht ✓ 東京";
    auto window = showWindow("org.kelvora.ProbeWindow", title);
    auto info = frontWindowOf(front, "org.kelvora.ProbeWindow");
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->appName, "org.kelvora.ProbeWindow");
    EXPECT_EQ(info->title, title);
    EXPECT_NE(info->windowId, 0U);
    ASSERT_TRUE(info->processId.has_value());
    EXPECT_EQ(*info->processId, window->pid());

    // A second window takes the focus; when it closes the first one is in front again.
    {
        auto second = showWindow("org.kelvora.SecondWindow", "Second");
        auto next = frontWindowOf(front, "org.kelvora.SecondWindow");
        ASSERT_TRUE(next) << next.message();
        EXPECT_EQ(next->appName, "org.kelvora.SecondWindow");
        EXPECT_EQ(next->title, "Second");
        EXPECT_EQ(*next->processId, second->pid());
        EXPECT_NE(next->windowId, info->windowId);
        second->closeInput();
        EXPECT_EQ(second->wait(10s), 0);
    }
    auto back = frontWindowOf(front, "org.kelvora.ProbeWindow");
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(back->windowId, info->windowId);

    // Window titles come, so that half of the accessibility permission is granted.
    const PermissionAnswer answer = gnomeExtensionAnswer("kelvora --install-gnome-extension");
    EXPECT_TRUE(answer.granted) << answer.reason;
}

TEST_F(GnomeBackendsTest, TheSessionProbeChoosesTheGnomeBackends) {
    const SessionFacts facts = probeSession();
    EXPECT_TRUE(facts.waylandReachable);
    EXPECT_TRUE(facts.hasBusName("org.gnome.Shell"));
    EXPECT_TRUE(facts.hasBusName(gnome::kExtensionBusName));
    const SessionChoice choice = chooseBackends(facts);
    EXPECT_EQ(choice.input.backend, backend::kEvdev);
    EXPECT_EQ(choice.screenshots.backend, backend::kPortalScreenshot) << describe(choice);
    EXPECT_EQ(choice.frontWindow.backend, backend::kGnomeExtension) << describe(choice);
    EXPECT_NE(describe(choice).find("not wlr-screencopy: the compositor does not offer"), std::string::npos)
        << describe(choice);
    EXPECT_NE(describe(choice).find("Kelvora's GNOME Shell extension answers"), std::string::npos)
        << describe(choice);
}

TEST_F(GnomeBackendsTest, ThePortalCapturesTheMonitorOnceAllowed) {
    storeScreenshotAnswer("yes");
    PortalScreenCapturer capturer("ai.brantel.kelvora");
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    ASSERT_EQ(monitors->size(), 1U);
    const ports::MonitorInfo& monitor = monitors->front();
    EXPECT_EQ(monitor.width, 1280);
    EXPECT_EQ(monitor.height, 800);
    EXPECT_TRUE(monitor.primary);

    const int before = picturesLeft();
    for (int shot = 0; shot < 2; ++shot) {
        auto image = capturer.capture(monitor);
        ASSERT_TRUE(image) << image.message();
        ASSERT_EQ(image->width, 1280);
        ASSERT_EQ(image->height, 800);
        ASSERT_EQ(image->pixels.size(), 1280U * 800U * 4U);
        // Something is drawn (the top bar on the background), opaque.
        bool lit = false;
        for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
            lit = lit || image->pixels[i] != 0 || image->pixels[i + 1] != 0 || image->pixels[i + 2] != 0;
            ASSERT_EQ(image->pixels[i + 3], 0xff);
        }
        EXPECT_TRUE(lit);
        if (shot == 0 && !env("KELVORA_GNOME_SHOT").empty()) {
            ASSERT_TRUE(tray::vipsops::initVips());
            auto png = tray::vipsops::encodePng(image->pixels, image->width, image->height);
            ASSERT_TRUE(png) << png.message();
            std::ofstream(env("KELVORA_GNOME_SHOT"), std::ios::binary)
                .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        }
    }
    // The portal's pictures are deleted once read.
    EXPECT_EQ(picturesLeft(), before);
    ports::MonitorInfo gone = monitor;
    gone.name = "NOWHERE-9";
    EXPECT_FALSE(capturer.capture(gone));

    PortalScreenPermission permission(
        "ai.brantel.kelvora", [] { return std::make_unique<PortalScreenCapturer>("ai.brantel.kelvora"); });
    const PermissionAnswer answer = permission.check();
    EXPECT_TRUE(answer.granted) << answer.reason;
}

TEST_F(GnomeBackendsTest, ARefusalOrNoAnswerYetLeavesScreenRecordingOff) {
    // Refused: the portal itself answers "refused" without asking, and the capturer does not ask it.
    storeScreenshotAnswer("no");
    auto shot = callScreenshotPortal(10s);
    ASSERT_TRUE(shot) << shot.message();
    EXPECT_EQ(shot->response, 2U);
    EXPECT_TRUE(shot->uri.empty());
    PortalScreenCapturer capturer("ai.brantel.kelvora");
    auto monitors = capturer.monitors();
    ASSERT_TRUE(monitors) << monitors.message();
    auto refused = capturer.capture(monitors->front());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("refused"), std::string::npos) << refused.message();
    PortalScreenPermission permission(
        "ai.brantel.kelvora", [] { return std::make_unique<PortalScreenCapturer>("ai.brantel.kelvora"); });
    PermissionAnswer answer = permission.check();
    EXPECT_FALSE(answer.granted);
    EXPECT_NE(answer.reason.find("click Enable to be asked again"), std::string::npos) << answer.reason;

    // Never answered: a capture does not ask (the portal would show its question at any moment);
    // only "Enable" does.
    storeScreenshotAnswer("");
    auto unasked = capturer.capture(monitors->front());
    ASSERT_FALSE(unasked);
    EXPECT_NE(unasked.message().find("not been allowed"), std::string::npos) << unasked.message();
    answer = permission.check();
    EXPECT_FALSE(answer.granted);
    EXPECT_NE(answer.reason.find("click Enable"), std::string::npos) << answer.reason;
    const SessionPermissions::Facility facility =
        PortalScreenPermission::facility(std::make_shared<PortalScreenPermission>("ai.brantel.kelvora", [] {
            return std::make_unique<PortalScreenCapturer>("ai.brantel.kelvora");
        }));
    EXPECT_TRUE(facility.prompts);
}

TEST_F(GnomeBackendsTest, TheHostsEnableAsksThePortalAndItsAnswerIsTheView) {
    test::TempDir data;
    test::HeadlessProcess::Options options;
    options.dataDir = data.path();
    test::HeadlessProcess host(options);
    ASSERT_TRUE(host.waitFor([](const nlohmann::json& line) { return line.contains("tray"); }, 20s))
        << host.stderrText();

    storeScreenshotAnswer("no");
    nlohmann::json state = host.call("check_permissions")["ok"];
    EXPECT_EQ(state["screenRecording"], false) << state;
    const nlohmann::json screen = state["details"]["screenRecording"];
    EXPECT_EQ(screen["backend"], "portal-screenshot") << state;
    EXPECT_EQ(screen["prompts"], true) << state;
    EXPECT_NE(screen["reason"].get<std::string>().find("refused"), std::string::npos) << state;
    // The input devices are not readable here; the front window's half is, so the reason is the input's.
    EXPECT_EQ(state["details"]["accessibility"]["prompts"], false) << state;
    EXPECT_EQ(state["details"]["accessibility"]["reason"].get<std::string>().find("extension"),
              std::string::npos)
        << state;
    EXPECT_EQ(host.call("can_request_permissions")["ok"], true);

    // The user allowed screenshots (the portal's question is answered by the stored grant here):
    // "Enable" takes one shot through the portal, whose picture is deleted, and the view turns green.
    storeScreenshotAnswer("yes");
    const int before = picturesLeft();
    EXPECT_EQ(host.call("open_permissions_settings", {{"typeName", "screenRecording"}})["ok"], nullptr);
    EXPECT_TRUE(host.waitForText("Screenshots: the portal answered 0.", 20s)) << host.stderrText();
    EXPECT_EQ(picturesLeft(), before);
    state = host.call("check_permissions")["ok"];
    EXPECT_EQ(state["screenRecording"], true) << state;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kelvora::platform
