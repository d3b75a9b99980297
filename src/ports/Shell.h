#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::ports {

/// One entry of the tray menu: no separators, submenus or check marks exist.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool operator==(const MenuItem&) const = default;
};

/// An RGBA image, 8 bits per channel, rows top to bottom without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

enum class WindowAction { Show, Hide, Focus, Unminimize };

/// What the tray item's icon shows at a glance.
enum class TrayState { SignedOut, Stopped, Running, OnBreak };

/// The tray item's texts: a label beside the icon (for hosts that show one), the width the label
/// reserves, and the tooltip.
struct TrayText {
    /// The running time ("01:02:03"), or empty.
    std::string label;
    /// A text as wide as any label of this shape ("00:00:00"), so that the panel does not jitter.
    std::string labelGuide;
    std::string tooltipTitle;
    std::string tooltipText;
    /// The item asks for the user's attention (a window waits for an answer the user has not seen):
    /// panels highlight such an item.
    bool attention = false;
    bool operator==(const TrayText&) const = default;
};

/// The window shell as core sees it: windows by label, events to the interface, the tray item and
/// the main thread. Every method may be called from any thread unless stated otherwise. emit() and
/// setTrayMenu() are called while the core holds its engine lock, which main-thread commands also
/// take: called off the main thread they must hand the work to it and return, never wait for it.
class Shell {
public:
    virtual ~Shell() = default;

    /// Broadcasts an event to every window. Never fails towards the caller.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    /// Queues `task` to run on the main thread and returns at once.
    virtual void runOnMain(std::function<void()> task) = 0;
    /// Applies `action` to the window `label`; false when that window does not exist or the
    /// operation failed.
    virtual bool window(std::string_view label, WindowAction action) = 0;
    /// Whether a window with this label exists.
    virtual bool hasWindow(std::string_view label) = 0;
    /// Whether the window `label` exists and is shown (not hidden, not minimised). Main thread.
    virtual bool windowVisible(std::string_view label) = 0;
    /// Whether the window with `label` has the keyboard focus. A desktop may refuse a window the
    /// focus it asked for (focus-stealing prevention); shells that cannot tell say it is focused
    /// whenever it is shown.
    virtual bool windowFocused(std::string_view label) { return windowVisible(label); }
    /// Replaces the whole menu of the tray item (dropped when there is no tray item).
    virtual void setTrayMenu(const std::vector<MenuItem>& items) = 0;
    /// Replaces the tray item's image (ignored when there is no tray item): the same picture in one
    /// or more sizes, of which the tray host picks the one that fits its slot.
    virtual void setTrayIcon(const std::vector<RgbaImage>& sizes) = 0;
    /// Replaces the tray item's label and tooltip (ignored when there is no tray item).
    virtual void setTrayText(const TrayText& text) = 0;
    /// Whether the tray item exists.
    virtual bool hasTray() = 0;
    /// The main window as a parent for another program's dialog (a desktop portal's question):
    /// "x11:XID" or "wayland:HANDLE" (an exported xdg-foreign handle, valid while the window is
    /// shown); empty when there is none, such as while the window is hidden or on a host without
    /// windows.
    virtual std::string parentWindowHandle() { return {}; }
    /// Ends the process with `code` (does not return in real shells).
    virtual void exit(int code) = 0;
};

}  // namespace kelvora::ports
