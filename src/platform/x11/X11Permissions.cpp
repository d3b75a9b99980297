#include "platform/x11/X11Permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "common/Log.h"
#include "platform/x11/X11InputSource.h"
#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"

namespace kelvora::platform {
namespace {

struct ImageDeleter {
    void operator()(XImage* image) const noexcept { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const noexcept { XRRFreeMonitors(monitors); }
};
using MonitorsPtr = std::unique_ptr<XRRMonitorInfo, MonitorsDeleter>;

constexpr int kProbeSize = 8;

void selectEvent(std::array<unsigned char, XIMaskLen(XI_LASTEVENT)>& mask, int event) {
    const auto bit = static_cast<std::size_t>(event);
    mask.at(bit / 8) = static_cast<unsigned char>(mask.at(bit / 8) | (1U << (bit % 8)));
}

struct Point {
    int x = 0;
    int y = 0;
};

/// Origin of the primary monitor, else of the first one, else of the root window.
Point firstMonitorOrigin(Display* display, Window root) {
    int eventBase = 0;
    int errorBase = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase)) {
        return {};
    }
    int count = 0;
    MonitorsPtr monitors(XRRGetMonitors(display, root, True, &count));
    if (!monitors || count <= 0) {
        return {};
    }
    const XRRMonitorInfo* begin = monitors.get();
    const XRRMonitorInfo* end = begin + count;
    const XRRMonitorInfo* chosen =
        std::find_if(begin, end, [](const XRRMonitorInfo& m) { return m.primary != 0; });
    if (chosen == end) {
        chosen = begin;
    }
    return {chosen->x, chosen->y};
}

}  // namespace

bool X11Permissions::waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::string_view(type) == "wayland") ||
           (wayland != nullptr && *wayland != '\0');
}

std::optional<std::string> X11Permissions::reason() {
    if (waylandSession()) {
        return std::string(
            "This is a Wayland session: Wayland lets no program read global keyboard and mouse input or the "
            "screen's pixels, so input counting and screenshots are not available. Sign in to an X11 session "
            "(\"GNOME on Xorg\" or similar) to track.");
    }
    return std::nullopt;
}

bool X11Permissions::accessibility() {
    if (waylandSession()) {
        return false;
    }
    if (m_listener != nullptr && m_listener->started()) {
        // Right after start-up the listener may still be making its first connection.
        for (int i = 0; i < 200 && m_listener->attempts() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_listener->receiving();
    }
    return rawInputSelectable();
}

bool X11Permissions::rawInputSelectable() {
    // The whole query is the short life of one connection: set-up, first extension calls and close.
    const auto lock = x11::lockConnections();
    x11::DisplayPtr display = x11::openDisplay();
    if (!display) {
        return false;
    }
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &eventBase, &errorBase) ||
        !XQueryExtension(display.get(), "Generic Event Extension", &opcode, &eventBase, &errorBase)) {
        return false;  // without generic events no XInput 2 event arrives
    }
    x11::XErrorTrap trap(display.get());
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2) {
        return false;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    selectEvent(bits, XI_RawKeyPress);
    selectEvent(bits, XI_RawButtonPress);
    selectEvent(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1);
    return !trap.caught();
}

bool X11Permissions::screenRecording() {
    if (waylandSession()) {
        return false;
    }
    // The interface asks once a second while a timer runs: the probe keeps its connection. When
    // the kept one fails (the server went away or restarted, or the answer is no), a fresh
    // connection answers and is kept in its place.
    std::lock_guard lock(m_probeMutex);
    if (m_probe && probeScreen(m_probe.get())) {
        return true;
    }
    m_probe.reset();
    const auto connections = x11::lockConnections();  // held through the first RandR call
    m_probe.reset(x11::openDisplay().release());
    return m_probe && probeScreen(m_probe.get());
}

void X11Permissions::Closer::operator()(Display* display) const noexcept {
    x11::DisplayCloser{}(display);
}

bool X11Permissions::probeScreen(Display* display) {
    x11::XErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    XWindowAttributes rootAttributes{};
    if (!XGetWindowAttributes(display, root, &rootAttributes)) {
        return false;
    }
    Point origin = firstMonitorOrigin(display, root);
    origin.x = std::clamp(origin.x, 0, std::max(0, rootAttributes.width - 1));
    origin.y = std::clamp(origin.y, 0, std::max(0, rootAttributes.height - 1));
    const int width = std::min(kProbeSize, rootAttributes.width - origin.x);
    const int height = std::min(kProbeSize, rootAttributes.height - origin.y);
    if (width <= 0 || height <= 0) {
        return false;
    }
    ImagePtr image(XGetImage(display, root, origin.x, origin.y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap));
    return image != nullptr && !trap.caught();
}

void X11Permissions::request(ports::PermissionKind kind) {
    if (kind == ports::PermissionKind::Accessibility) {
        log::console(
            "Engine: This desktop has no accessibility permission to request: every X11 client may read "
            "global input. No settings page was opened.");
    } else {
        log::console(
            "Engine: This desktop has no screen recording permission to request: every X11 client may "
            "read the screen. No settings page was opened.");
    }
}

}  // namespace kelvora::platform
