#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvora::platform {

/// What was found out about the desktop session this process runs in. Environment variables are only
/// hints (which socket to try); what decides is what answers.
struct SessionFacts {
    /// $XDG_SESSION_TYPE and $XDG_CURRENT_DESKTOP, as given.
    std::string sessionType;
    std::string currentDesktop;
    /// $DISPLAY as given, and whether an X server answers there.
    std::string x11Display;
    bool x11Reachable = false;
    /// Whether that X server accepts a selection of raw XInput 2 events on its root window.
    bool x11XInput2 = false;
    /// $WAYLAND_DISPLAY as given, and whether a compositor answers there.
    std::string waylandDisplay;
    bool waylandReachable = false;
    /// The interfaces of the compositor's globals.
    std::vector<std::string> waylandGlobals;
    /// The names on the session bus (empty when there is no bus).
    std::vector<std::string> busNames;
    /// Whether KWin serves org.kde.kwin.Scripting on the session bus.
    bool kwinScripting = false;
    /// The names the session bus starts on demand (xdg-desktop-portal, for one).
    std::vector<std::string> activatableBusNames;
    /// The kernel's input devices: `event*` files found and those this process may read.
    std::string inputFolder = "/dev/input";
    int inputDevices = 0;
    int readableInputDevices = 0;

    bool hasGlobal(const std::string& interface) const;
    bool hasBusName(const std::string& name) const;
    /// Whether `name` is on the session bus or can be started there.
    bool offersBusName(const std::string& name) const;
};

/// One facility's backend, and why each other one was passed over.
struct FacilityChoice {
    /// "input", "screenshots" or "front window".
    std::string facility;
    /// The backend in use; empty when none can serve it.
    std::string backend;
    /// About the backend in use (or why there is none).
    std::string note;
    /// (backend, why not) for every other backend.
    std::vector<std::pair<std::string, std::string>> passedOver;
};

/// The backends this session gets: what `--diagnose` prints.
struct SessionChoice {
    std::string session;
    FacilityChoice input;
    FacilityChoice screenshots;
    FacilityChoice frontWindow;
    /// Whether any desktop is there to monitor (an X server or a Wayland compositor answers).
    bool desktop = false;
};

/// Backend names, as chosen and as printed.
namespace backend {
inline constexpr const char* kXInput2 = "x11-xinput2";
inline constexpr const char* kEvdev = "evdev";
inline constexpr const char* kX11Capture = "x11";
inline constexpr const char* kWlrScreencopy = "wlr-screencopy";
inline constexpr const char* kKdeScreenShot2 = "kde-screenshot2";
inline constexpr const char* kPortalScreenshot = "portal-screenshot";
inline constexpr const char* kX11Window = "x11-ewmh";
inline constexpr const char* kWlrForeignToplevel = "wlr-foreign-toplevel";
inline constexpr const char* kKwinScript = "kwin-script";
inline constexpr const char* kGnomeExtension = "gnome-shell-extension";
}  // namespace backend

/// Picks each facility's backend from `facts`. Pure: the same facts give the same choice.
SessionChoice chooseBackends(const SessionFacts& facts);

/// Probes this process's session: the environment's hints, then the X server, the Wayland
/// compositor's globals, the session bus's names and the input devices, each with a short deadline.
SessionFacts probeSession();

/// The choice as lines of text, one facility after the other.
std::string describe(const SessionChoice& choice);

}  // namespace kelvora::platform
