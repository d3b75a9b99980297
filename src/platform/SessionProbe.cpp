#include "platform/SessionProbe.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/evdev/EvdevInputSource.h"
#include "platform/gnome/GnomeChoice.h"
#include "platform/wayland/WaylandClient.h"
#include "platform/x11/X11Permissions.h"
#include "platform/x11/XDisplay.h"

namespace kelvora::platform {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

constexpr const char* kScreencopy = "zwlr_screencopy_manager_v1";
constexpr const char* kForeignToplevel = "zwlr_foreign_toplevel_manager_v1";
constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kKWinScreenShot2 = "org.kde.KWin.ScreenShot2";

std::vector<std::string> sessionBusNames(const char* method = "ListNames") {
    std::vector<std::string> names;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return names;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (reply != nullptr) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            names.emplace_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return names;
}

/// Whether KWin's object /Scripting offers org.kde.kwin.Scripting (asked with a 1 s deadline).
bool kwinOffersScripting() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kKWin, "/Scripting", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    bool offered = false;
    if (reply != nullptr) {
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        offered = std::string_view(xml).find("\"org.kde.kwin.Scripting\"") != std::string_view::npos;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return offered;
}

}  // namespace

bool SessionFacts::hasGlobal(const std::string& interface) const {
    return std::find(waylandGlobals.begin(), waylandGlobals.end(), interface) != waylandGlobals.end();
}

bool SessionFacts::hasBusName(const std::string& name) const {
    return std::find(busNames.begin(), busNames.end(), name) != busNames.end();
}

bool SessionFacts::offersBusName(const std::string& name) const {
    return hasBusName(name) || std::find(activatableBusNames.begin(), activatableBusNames.end(), name) !=
                                   activatableBusNames.end();
}

SessionFacts probeSession() {
    SessionFacts facts;
    facts.sessionType = env("XDG_SESSION_TYPE");
    facts.currentDesktop = env("XDG_CURRENT_DESKTOP");
    facts.x11Display = env("DISPLAY");
    facts.waylandDisplay = env("WAYLAND_DISPLAY");
    if (!facts.x11Display.empty()) {
        facts.x11Reachable = x11::openDisplay() != nullptr;
        facts.x11XInput2 = facts.x11Reachable && X11Permissions::rawInputSelectable();
    }
    // A compositor is tried even without $WAYLAND_DISPLAY: libwayland then tries "wayland-0".
    if (!facts.waylandDisplay.empty() || facts.sessionType == "wayland") {
        if (auto globals = wayland::probeGlobals(facts.waylandDisplay, std::chrono::milliseconds(1500))) {
            facts.waylandReachable = true;
            for (const auto& g : *globals) {
                facts.waylandGlobals.push_back(g.interface);
            }
        }
    }
    facts.busNames = sessionBusNames();
    facts.kwinScripting = facts.hasBusName(kKWin) && kwinOffersScripting();
    facts.inputFolder = defaultInputFolder().string();
    facts.activatableBusNames = sessionBusNames("ListActivatableNames");
    const auto access = EvdevInputSource::probe(facts.inputFolder);
    facts.inputDevices = access.devices;
    facts.readableInputDevices = access.readable;
    return facts;
}

SessionChoice chooseBackends(const SessionFacts& f) {
    SessionChoice c;
    c.desktop = f.x11Reachable || f.waylandReachable;
    const bool wayland = f.waylandReachable;
    const bool x11 = f.x11Reachable;
    // XWayland answers in a Wayland session, but it only sees what goes to X11 windows.
    const bool x11Session = x11 && !wayland;
    {
        std::string hints =
            "XDG_SESSION_TYPE=" + (f.sessionType.empty() ? "(unset)" : f.sessionType) +
            ", XDG_CURRENT_DESKTOP=" + (f.currentDesktop.empty() ? "(unset)" : f.currentDesktop);
        if (wayland) {
            c.session = "Wayland (compositor at " +
                        (f.waylandDisplay.empty() ? "wayland-0" : f.waylandDisplay) +
                        (x11 ? ", XWayland at " + f.x11Display : "") + "; " + hints + ")";
        } else if (x11) {
            c.session = "X11 (display " + f.x11Display + "; " + hints + ")";
        } else {
            c.session = "no desktop reachable (" + hints + ")";
        }
    }
    const std::string notX11 = f.x11Display.empty() ? "no X display ($DISPLAY is unset)"
                               : !x11               ? "the X server at " + f.x11Display + " does not answer"
                               : wayland ? "this is a Wayland session: XWayland shows an X11 client "
                                           "only X11 windows"
                                         : "";
    const std::string notWayland = wayland ? ""
                                   : f.waylandDisplay.empty()
                                       ? "no Wayland compositor ($WAYLAND_DISPLAY is unset)"
                                       : "the Wayland compositor at " + f.waylandDisplay + " does not answer";

    // Input.
    c.input.facility = "input";
    const std::string devices = std::to_string(f.readableInputDevices) + " of " +
                                std::to_string(f.inputDevices) + " devices in " + f.inputFolder + " readable";
    if (x11Session && f.x11XInput2) {
        c.input.backend = backend::kXInput2;
        c.input.note = "raw events of the X server at " + f.x11Display;
        c.input.passedOver.emplace_back(
            backend::kEvdev, "XInput 2 works here and needs no extra permission (" + devices + ")");
    } else {
        c.input.backend = backend::kEvdev;
        c.input.note = devices;
        c.input.passedOver.emplace_back(
            backend::kXInput2, !notX11.empty() ? notX11 : "the X server refused the raw XInput 2 selection");
    }

    // Screenshots.
    c.screenshots.facility = "screenshots";
    const bool screencopy = wayland && f.hasGlobal(kScreencopy);
    // KDE Plasma: KWin on the session bus, in a Wayland session (an X11 session keeps the X11 backends).
    const auto kdeWhyNot = [&](bool offered, const std::string& what,
                               const std::string& taken) -> std::string {
        return !wayland               ? (x11Session ? "this is an X11 session" : notWayland)
               : !f.hasBusName(kKWin) ? "KWin is not on the session bus"
               : !offered             ? "KWin offers no " + what
                                      : taken + " serves this session";
    };
    if (x11Session) {
        c.screenshots.backend = backend::kX11Capture;
        c.screenshots.note = "the X server's root window";
    } else {
        c.screenshots.passedOver.emplace_back(backend::kX11Capture, notX11);
    }
    if (screencopy) {
        c.screenshots.backend = backend::kWlrScreencopy;
        c.screenshots.note = "the compositor offers " + std::string(kScreencopy);
    } else {
        c.screenshots.passedOver.emplace_back(
            backend::kWlrScreencopy,
            !notWayland.empty() ? notWayland : "the compositor does not offer " + std::string(kScreencopy));
    }
    const bool kwinShots = wayland && f.hasBusName(kKWin) && f.hasBusName(kKWinScreenShot2);
    if (kwinShots && c.screenshots.backend.empty()) {
        c.screenshots.backend = backend::kKdeScreenShot2;
        c.screenshots.note =
            "KWin offers " + std::string(kKWinScreenShot2) + " to programs its desktop entry allows";
    } else {
        c.screenshots.passedOver.emplace_back(
            backend::kKdeScreenShot2,
            kdeWhyNot(kwinShots, std::string(kKWinScreenShot2) + " (its screenshot effect is not loaded)",
                      c.screenshots.backend));
    }
    choosePortalScreenshot(f, c.screenshots, notWayland);
    if (c.screenshots.backend.empty()) {
        c.screenshots.note = "no backend can capture the screen in this session";
    }

    // The front window.
    c.frontWindow.facility = "front window";
    const bool toplevels = wayland && f.hasGlobal(kForeignToplevel);
    if (x11Session) {
        c.frontWindow.backend = backend::kX11Window;
        c.frontWindow.note = "_NET_ACTIVE_WINDOW of the X server";
    } else {
        c.frontWindow.passedOver.emplace_back(backend::kX11Window, notX11);
    }
    if (toplevels) {
        c.frontWindow.backend = backend::kWlrForeignToplevel;
        c.frontWindow.note = "the compositor offers " + std::string(kForeignToplevel) + " (no process ids)";
    } else {
        c.frontWindow.passedOver.emplace_back(
            backend::kWlrForeignToplevel,
            !notWayland.empty() ? notWayland
                                : "the compositor does not offer " + std::string(kForeignToplevel));
    }
    const bool kwinScripts = wayland && f.hasBusName(kKWin) && f.kwinScripting;
    if (kwinScripts && c.frontWindow.backend.empty()) {
        c.frontWindow.backend = backend::kKwinScript;
        c.frontWindow.note = "KWin runs our script through org.kde.kwin.Scripting";
    } else {
        c.frontWindow.passedOver.emplace_back(
            backend::kKwinScript, kdeWhyNot(kwinScripts, "org.kde.kwin.Scripting", c.frontWindow.backend));
    }
    chooseGnomeExtension(f, c.frontWindow, notWayland);
    if (c.frontWindow.backend.empty()) {
        c.frontWindow.note = "no backend can tell the front window in this session";
    }
    return c;
}

std::string describe(const SessionChoice& choice) {
    std::string text = "session: " + choice.session + "\n";
    for (const FacilityChoice* f : {&choice.input, &choice.screenshots, &choice.frontWindow}) {
        text += f->facility + ": " + (f->backend.empty() ? "none" : f->backend) + " (" + f->note + ")\n";
        for (const auto& [name, why] : f->passedOver) {
            text += "  not " + name + ": " + why + "\n";
        }
    }
    return text;
}

}  // namespace kelvora::platform
