/*
 * Tests the parts of session handling that need no real desktop. chooseBackends turns hand-built
 * SessionFacts into a backend per facility, with a reason for every backend it passes over.
 * withFrontWindow merges two permission checks, CaptureCheck judges a screen capture, and
 * SessionPermissions answers and keeps permission answers. Two test capturers return images
 * without a screen: StillCapturer yields one fixed 4 by 4 image or an error, and HeldCapturer
 * blocks its first capture until the test releases it. The last test relies on SessionPermissions
 * treating the thread that built it as the main thread, running slow checks off that thread and
 * reporting changed answers through onChange.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/SessionPermissions.h"
#include "platform/SessionProbe.h"
#include "platform/gnome/GnomeShellWindow.h"

namespace kelvora::platform {
namespace {

// A reachable X11 display with XInput 2 and four input devices; readableInputDevices is left
// unset, and TheReasonsNameWhatIsMissing expects evdev's reason to quote "0 of 4 devices".
SessionFacts x11Session() {
    SessionFacts f;
    f.sessionType = "x11";
    f.x11Display = ":0";
    f.x11Reachable = true;
    f.x11XInput2 = true;
    f.inputDevices = 4;
    return f;
}

// A reachable Wayland display with the given globals; all four input devices are readable, so
// evdev can be chosen.
SessionFacts waylandSession(std::vector<std::string> globals) {
    SessionFacts f;
    f.sessionType = "wayland";
    f.waylandDisplay = "wayland-1";
    f.waylandReachable = true;
    f.waylandGlobals = std::move(globals);
    f.inputDevices = 4;
    f.readableInputDevices = 4;
    return f;
}

// Returns the reason recorded for a passed-over backend, or a marker text that no assertion
// expects, so a backend that was chosen or never considered fails the checks.
std::string whyNot(const FacilityChoice& facility, const std::string& backend) {
    for (const auto& [name, why] : facility.passedOver) {
        if (name == backend) {
            return why;
        }
    }
    return "(not passed over)";
}

// An empty string in the input, screenshots or frontWindow column means the facility is expected
// to get no backend.
TEST(SessionChoiceTest, EachFacilityGetsTheBackendTheSessionReallyOffers) {
    struct Case {
        const char* what;
        SessionFacts facts;
        const char* input;
        const char* screenshots;
        const char* frontWindow;
    };
    // Wayland with a reachable X display as well: the table still expects evdev and the wlroots
    // backends, so a reachable X display alone does not make this an X11 session.
    SessionFacts xwayland =
        waylandSession({"wl_shm", "zwlr_screencopy_manager_v1", "zwlr_foreign_toplevel_manager_v1"});
    xwayland.x11Display = ":1";
    xwayland.x11Reachable = true;
    xwayland.x11XInput2 = true;
    SessionFacts x11WithoutXInput2 = x11Session();
    x11WithoutXInput2.x11XInput2 = false;
    // KWin on the bus with ScreenShot2 and scripting; kdeSoftware keeps scripting but drops the
    // ScreenShot2 bus name, so screenshots get no backend while the front window still uses a KWin
    // script.
    SessionFacts kde = waylandSession({"wl_shm", "wl_output", "org_kde_kwin_idle"});
    kde.busNames = {"org.kde.KWin", "org.kde.KWin.ScreenShot2"};
    kde.kwinScripting = true;
    SessionFacts kdeSoftware = kde;  // QPainter compositing: no screenshot effect
    kdeSoftware.busNames = {"org.kde.KWin"};
    SessionFacts plasmaX11 = x11Session();
    plasmaX11.busNames = kde.busNames;
    plasmaX11.kwinScripting = true;
    // sessionType says wayland but no Wayland display is reachable, and the table expects the X11
    // backends, so reachability decides rather than the session type.
    SessionFacts claimsWayland = x11Session();
    claimsWayland.sessionType = "wayland";  // a hint only: no compositor answers
    // GNOME: the portal is started on demand, the extension may be missing.
    SessionFacts gnome = waylandSession({"wl_shm", "wl_output"});
    // The portal is only activatable, not running, yet the portal screenshot backend is still
    // expected.
    gnome.busNames = {"org.gnome.Shell", "ai.brantel.kelvora.FocusedWindow"};
    gnome.activatableBusNames = {"org.freedesktop.portal.Desktop"};
    // Without the extension's bus name and without a portal there are no screenshots, but the
    // front window stays with the GNOME extension.
    SessionFacts gnomeBare = waylandSession({"wl_shm", "wl_output"});
    gnomeBare.busNames = {"org.gnome.Shell"};
    // A running portal under KWin gives no screenshot backend, while sway with a portal keeps
    // screencopy.
    SessionFacts kdeWithPortal = waylandSession({"wl_shm", "wl_output"});
    kdeWithPortal.busNames = {"org.kde.KWin", "org.freedesktop.portal.Desktop"};
    SessionFacts swayWithPortal =
        waylandSession({"wl_shm", "zwlr_screencopy_manager_v1", "zwlr_foreign_toplevel_manager_v1"});
    swayWithPortal.busNames = {"org.freedesktop.portal.Desktop"};
    // GNOME Shell and a portal on the bus do not outweigh a reachable X display: the X11 backends
    // are expected.
    SessionFacts gnomeOnXorg = x11Session();
    gnomeOnXorg.busNames = {"org.gnome.Shell", "org.freedesktop.portal.Desktop"};
    const std::vector<Case> cases = {
        {"X11 session", x11Session(), backend::kXInput2, backend::kX11Capture, backend::kX11Window},
        {"X11 without XInput 2", x11WithoutXInput2, backend::kEvdev, backend::kX11Capture,
         backend::kX11Window},
        {"X11 session that claims to be Wayland", claimsWayland, backend::kXInput2, backend::kX11Capture,
         backend::kX11Window},
        {"sway", waylandSession({"wl_shm", "zwlr_screencopy_manager_v1", "zwlr_foreign_toplevel_manager_v1"}),
         backend::kEvdev, backend::kWlrScreencopy, backend::kWlrForeignToplevel},
        {"sway with XWayland", xwayland, backend::kEvdev, backend::kWlrScreencopy,
         backend::kWlrForeignToplevel},
        {"a compositor without wlroots protocols (GNOME, KDE, weston)",
         waylandSession({"wl_shm", "wl_output"}), backend::kEvdev, "", ""},
        {"KDE Plasma", kde, backend::kEvdev, backend::kKdeScreenShot2, backend::kKwinScript},
        {"KDE Plasma without its screenshot effect", kdeSoftware, backend::kEvdev, "", backend::kKwinScript},
        {"KDE Plasma's X11 session", plasmaX11, backend::kXInput2, backend::kX11Capture, backend::kX11Window},
        {"nothing reachable", SessionFacts{}, backend::kEvdev, "", ""},
        {"GNOME Shell with the extension, the portal started on demand", gnome, backend::kEvdev,
         backend::kPortalScreenshot, backend::kGnomeExtension},
        {"GNOME Shell without the extension (its permission says how) and without a portal", gnomeBare,
         backend::kEvdev, "", backend::kGnomeExtension},
        {"KDE with a portal: KWin's own route is for KDE", kdeWithPortal, backend::kEvdev, "", ""},
        {"sway with a portal: screencopy asks nobody", swayWithPortal, backend::kEvdev,
         backend::kWlrScreencopy, backend::kWlrForeignToplevel},
        {"GNOME on Xorg", gnomeOnXorg, backend::kXInput2, backend::kX11Capture, backend::kX11Window},
    };
    // SCOPED_TRACE tags every failure in this iteration with the case's description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SessionChoice choice = chooseBackends(c.facts);
        EXPECT_EQ(choice.input.backend, c.input);
        EXPECT_EQ(choice.screenshots.backend, c.screenshots);
        EXPECT_EQ(choice.frontWindow.backend, c.frontWindow);
        // Every backend not in use says why.
        for (const FacilityChoice* f : {&choice.input, &choice.screenshots, &choice.frontWindow}) {
            // A chosen backend must never also be listed among those passed over.
            for (const auto& [name, why] : f->passedOver) {
                EXPECT_NE(name, f->backend);
                EXPECT_FALSE(why.empty()) << name;
            }
        }
        // desktop is expected exactly when either display is reachable; "nothing reachable" is the
        // only case where it is false.
        EXPECT_EQ(choice.desktop, c.facts.x11Reachable || c.facts.waylandReachable);
    }
}

// These XWayland facts have no Wayland globals and only KWin's bus name, so each Wayland-side
// backend is passed over for one specific missing piece, and its reason must name that piece.
TEST(SessionChoiceTest, TheReasonsNameWhatIsMissing) {
    const SessionChoice xwayland = [] {
        SessionFacts f = waylandSession({});
        f.x11Display = ":1";
        f.x11Reachable = true;
        f.x11XInput2 = true;
        f.busNames = {"org.kde.KWin"};
        return chooseBackends(f);
    }();
    EXPECT_NE(whyNot(xwayland.input, backend::kXInput2).find("Wayland session"), std::string::npos);
    EXPECT_NE(whyNot(xwayland.screenshots, backend::kWlrScreencopy).find("zwlr_screencopy_manager_v1"),
              std::string::npos);
    EXPECT_NE(whyNot(xwayland.screenshots, backend::kKdeScreenShot2)
                  .find("KWin offers no org.kde.KWin.ScreenShot2 (its screenshot effect is not loaded)"),
              std::string::npos)
        << whyNot(xwayland.screenshots, backend::kKdeScreenShot2);
    EXPECT_EQ(whyNot(xwayland.frontWindow, backend::kKwinScript), "KWin offers no org.kde.kwin.Scripting");
    const SessionChoice sway = chooseBackends(
        waylandSession({"wl_shm", "zwlr_screencopy_manager_v1", "zwlr_foreign_toplevel_manager_v1"}));
    EXPECT_EQ(whyNot(sway.screenshots, backend::kKdeScreenShot2), "KWin is not on the session bus");
    // With every screenshot backend passed over, the facility's note is expected to say "no
    // backend".
    EXPECT_NE(xwayland.screenshots.note.find("no backend"), std::string::npos);

    // For the X11 session, evdev's reason counts readable devices against all devices, and the
    // screencopy reason points at the unset WAYLAND_DISPLAY.
    const SessionChoice x11 = chooseBackends(x11Session());
    EXPECT_NE(whyNot(x11.input, backend::kEvdev).find("0 of 4 devices"), std::string::npos)
        << whyNot(x11.input, backend::kEvdev);
    EXPECT_NE(whyNot(x11.screenshots, backend::kWlrScreencopy).find("$WAYLAND_DISPLAY is unset"),
              std::string::npos);
    EXPECT_EQ(whyNot(x11.frontWindow, backend::kKwinScript), "this is an X11 session");

    // describe is expected to give a "facility: backend" line per facility, with passed-over
    // backends indented as "  not <name>: <reason>".
    const std::string text = describe(x11);
    EXPECT_NE(text.find("input: x11-xinput2"), std::string::npos) << text;
    EXPECT_NE(text.find("  not evdev: "), std::string::npos) << text;
    EXPECT_NE(text.find("screenshots: x11"), std::string::npos) << text;
    EXPECT_NE(text.find("front window: x11-ewmh"), std::string::npos) << text;
}

// The merged answer is granted only when both checks grant; reasons and commands are joined in
// input-then-window order, reasons with a space and commands with " && ", as the "neither" case
// shows.
TEST(SessionChoiceTest, WindowTitlesAreHalfOfTheAccessibilityPermissionOnGnome) {
    struct Case {
        const char* what;
        PermissionAnswer input;
        PermissionAnswer window;
        bool granted;
        const char* reason;
        const char* command;
    };
    const PermissionAnswer inputOk{true, "", ""};
    const PermissionAnswer inputMissing{false, "Join the input group.", "sudo usermod -aG input $USER"};
    const PermissionAnswer windowOk{true, "", ""};
    const PermissionAnswer windowMissing{false, "Add the extension.", "kelvora --install-gnome-extension"};
    const std::vector<Case> cases = {
        {"both delivered", inputOk, windowOk, true, "", ""},
        {"no extension", inputOk, windowMissing, false, "Add the extension.",
         "kelvora --install-gnome-extension"},
        {"no input", inputMissing, windowOk, false, "Join the input group.", "sudo usermod -aG input $USER"},
        {"neither", inputMissing, windowMissing, false, "Join the input group. Add the extension.",
         "sudo usermod -aG input $USER && kelvora --install-gnome-extension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionPermissions::Facility input;
        input.backend = backend::kEvdev;
        // Each lambda captures its answer by value, so the check stays valid after this
        // iteration's Case is gone.
        input.check = [answer = c.input] { return answer; };
        const SessionPermissions::Facility joined =
            withFrontWindow(input, [answer = c.window] { return answer; });
        // The merged facility keeps the input side's backend.
        EXPECT_EQ(joined.backend, backend::kEvdev);
        const PermissionAnswer answer = joined.check();
        EXPECT_EQ(answer.granted, c.granted);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.command, c.command);
    }
}

/// A capturer that yields one monitor of fixed pixels, or fails.
class StillCapturer final : public ports::ScreenCapturer {
public:
    // value goes into one byte of an otherwise black, opaque image; fails makes every capture
    // return an error.
    StillCapturer(std::uint8_t value, bool fails) : m_value(value), m_fails(fails) {}
    common::Result<std::vector<ports::MonitorInfo>> monitors() override {
        return std::vector<ports::MonitorInfo>{{"OUT-1", 0, 0, 4, 4, true}};
    }
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo&) override {
        if (m_fails) {
            return common::Error{"refused by the compositor"};
        }
        // 4 by 4 pixels at 4 bytes each makes 64 zero bytes; the loop sets every fourth byte from
        // index 3, the alpha channel, to 0xff.
        ports::RgbaImage image{4, 4, std::vector<std::uint8_t>(64, 0)};
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
            image.pixels[i] = 0xff;
        }
        // Byte 20 is the red channel of pixel 5 (20 / 4 = 5, offset 0), which is row 1, column 1;
        // with value 0 the image stays fully black.
        image.pixels[20] = m_value;
        return image;
    }

private:
    std::uint8_t m_value;
    bool m_fails;
};

// One non-zero colour byte counts as a grant, an all-black frame does not, and a capture error is
// passed on as the reason; an empty expected reason matches any reason, since find of an empty
// string returns 0.
TEST(CaptureCheckTest, BlackFramesAndFailuresAreNotAGrant) {
    struct Case {
        const char* what;
        std::uint8_t value;
        bool fails;
        bool granted;
        const char* reason;
    };
    for (const Case& c :
         {Case{"one lit pixel", 1, false, true, ""}, Case{"all black", 0, false, false, "entirely black"},
          Case{"capture refused", 1, true, false, "refused by the compositor"}}) {
        SCOPED_TRACE(c.what);
        // The factory captures c by reference, which is valid because the check is used only
        // within this iteration.
        CaptureCheck check([&] { return std::make_unique<StillCapturer>(c.value, c.fails); });
        const PermissionAnswer answer = check();
        EXPECT_EQ(answer.granted, c.granted);
        EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    }
}

// With the arguments given here the second call is answered from the kept result, so the factory
// runs only once.
TEST(CaptureCheckTest, AnswersAreKeptForAWhile) {
    int made = 0;
    CaptureCheck check(
        [&] {
            ++made;
            return std::make_unique<StillCapturer>(1, false);
        },
        std::chrono::hours(1), std::chrono::milliseconds(0));
    EXPECT_TRUE(check().granted);
    EXPECT_TRUE(check().granted);
    EXPECT_EQ(made, 1);
}

// A facility with a check is answered by running it; one with only an unavailable text is refused
// with that text, an empty backend and no command, and reason() joins the refused reasons with a
// space, input first.
TEST(SessionPermissionsTest, EachPermissionIsAnsweredByItsBackendWithItsReason) {
    SessionPermissions::Facility input;
    input.backend = "evdev";
    input.check = [] {
        return PermissionAnswer{false, "Only members of the input group may read the devices.",
                                "sudo usermod -aG input $USER"};
    };
    SessionPermissions::Facility screen;
    screen.unavailable = "This desktop offers no way to capture the screen.";
    SessionPermissions permissions(input, screen);

    EXPECT_FALSE(permissions.accessibility());
    EXPECT_FALSE(permissions.screenRecording());
    const auto accessibility = permissions.detail(ports::PermissionKind::Accessibility);
    ASSERT_TRUE(accessibility);
    EXPECT_EQ(accessibility->backend, "evdev");
    EXPECT_EQ(accessibility->command, "sudo usermod -aG input $USER");
    const auto screenRecording = permissions.detail(ports::PermissionKind::ScreenRecording);
    ASSERT_TRUE(screenRecording);
    EXPECT_EQ(screenRecording->backend, "");
    EXPECT_EQ(screenRecording->reason, "This desktop offers no way to capture the screen.");
    EXPECT_FALSE(screenRecording->command);
    EXPECT_EQ(
        permissions.reason(),
        "Only members of the input group may read the devices. This desktop offers no way to capture the "
        "screen.");

    // Once screen recording is granted its detail carries no reason at all, not an empty one.
    SessionPermissions::Facility granted;
    granted.backend = "wlr-screencopy";
    granted.check = [] { return PermissionAnswer{true, "", ""}; };
    SessionPermissions mixed(input, granted);
    EXPECT_TRUE(mixed.screenRecording());
    EXPECT_FALSE(mixed.detail(ports::PermissionKind::ScreenRecording)->reason);
}

/// A capture that lasts until the test lets it end (at most half a minute), telling when it started
/// and on which thread it ran.
class HeldCapturer final : public ports::ScreenCapturer {
public:
    // Shared by the test and the capturer: entered reports the thread of the first capture,
    // release lets that capture finish, outwaited records the 30-second timeout, and captures
    // counts calls.
    struct Gate {
        std::promise<std::thread::id> entered;
        std::promise<void> release;
        // Taken from release when the Gate is built, so the capturer can wait on it while the test
        // keeps the promise to set.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> outwaited{false};
        std::atomic<int> captures{0};
    };
    explicit HeldCapturer(Gate& gate) : m_gate(gate) {}
    common::Result<std::vector<ports::MonitorInfo>> monitors() override {
        return std::vector<ports::MonitorInfo>{{"OUT-1", 0, 0, 4, 4, true}};
    }
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) override {
        // Only the first capture blocks; later ones return at once, so an extra capture shows up
        // in the count instead of hanging.
        if (m_gate.captures++ == 0) {
            m_gate.entered.set_value(std::this_thread::get_id());
            // The 30-second bound keeps a broken test from hanging forever; reaching it sets
            // outwaited, which the test expects to stay false.
            if (m_gate.released.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                m_gate.outwaited = true;
            }
        }
        // Returns the StillCapturer image with one lit byte, which CaptureCheck counts as a grant.
        return StillCapturer(7, false).capture(monitor);
    }

private:
    Gate& m_gate;
};

// screen is marked slow and its check blocks until the test releases it, so a screenRecording()
// that ran the check on this thread would only return after 30 seconds, with outwaited set.
TEST(SessionPermissionsTest, TheMainThreadNeverWaitsForASlowCheck) {
    HeldCapturer::Gate gate;
    SessionPermissions::Facility input;
    input.check = [] { return PermissionAnswer{true, "", ""}; };
    SessionPermissions::Facility screen;
    screen.backend = "portal-screenshot";
    screen.slow = true;
    // The CaptureCheck sits behind a shared_ptr so every copy of the lambda uses one CaptureCheck
    // and its kept answer.
    screen.check = [check = std::make_shared<CaptureCheck>(
                        [&] { return std::make_unique<HeldCapturer>(gate); })] { return (*check)(); };
    // This thread built it, so this thread is the main thread.
    SessionPermissions permissions(input, screen);
    std::atomic<int> changes{0};
    // Atomic because the notification may arrive from the thread that ran the check.
    permissions.onChange([&] { ++changes; });

    // The capture is held until this thread lets it go: had the call waited for it, the capture would
    // have been outwaited before the call returned.
    EXPECT_FALSE(permissions.screenRecording());
    EXPECT_EQ(permissions.detail(ports::PermissionKind::ScreenRecording)->reason,
              "This permission is still being checked; the answer follows in a moment.");
    EXPECT_TRUE(permissions.accessibility());  // a quick check is answered here, as before
    EXPECT_EQ(changes, 0);                     // the main thread's own answers are no news to it
    // Blocks until the capture has started and yields its thread, which must differ from this one.
    const std::thread::id capturedOn = gate.entered.get_future().get();
    EXPECT_NE(capturedOn, std::this_thread::get_id());
    // Asked again while the check runs: still no wait and no second check.
    EXPECT_FALSE(permissions.screenRecording());
    // Lets the held capture finish; settle is then expected to wait for the pending check, so the
    // counts below are final.
    gate.release.set_value();
    permissions.settle();
    EXPECT_FALSE(gate.outwaited);
    EXPECT_EQ(gate.captures, 1);
    EXPECT_EQ(changes, 1);  // told "not granted" before, granted now: the menu is built again

    // Now the main thread answers with the check's result; any other thread waits for a check of its
    // own (the capture check keeps its answer a minute, so no second capture).
    EXPECT_TRUE(permissions.screenRecording());
    EXPECT_FALSE(permissions.detail(ports::PermissionKind::ScreenRecording)->reason);
    // From another thread the call runs a check of its own, which CaptureCheck answers from its
    // kept result, so captures stays at 1.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return permissions.screenRecording(); }).get());
    permissions.settle();
    EXPECT_EQ(gate.captures, 1);
    EXPECT_EQ(changes, 1);  // the same answers again change nothing
}

}  // namespace
}  // namespace kelvora::platform
