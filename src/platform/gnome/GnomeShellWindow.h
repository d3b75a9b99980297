#pragma once

#include <chrono>
#include <string>

#include "platform/SessionPermissions.h"
#include "ports/ActiveWindow.h"

namespace kelvora::platform {

/// Kelvora's GNOME Shell extension (gnome-extension/ in the source tree) on the session bus.
namespace gnome {
inline constexpr const char* kExtensionUuid = "focused-window@kelvora.brantel.ai";
inline constexpr const char* kExtensionBusName = "ai.brantel.kelvora.FocusedWindow";
inline constexpr const char* kExtensionPath = "/ai/brantel/kelvora/FocusedWindow";
inline constexpr const char* kExtensionInterface = "ai.brantel.kelvora.FocusedWindow";
inline constexpr const char* kShellBusName = "org.gnome.Shell";
}  // namespace gnome

/// The front window in a GNOME Shell session, as Kelvora's Shell extension tells it over the session
/// bus (GNOME Shell answers other programs nothing about windows): the focused window's WM class
/// (on Wayland its app id) as the application's name, its title, process id and Mutter's window id.
/// Each call is one method call on the session bus, waited for at most the call's timeout.
/// Thread-safe.
class GnomeShellActiveWindow final : public ports::ActiveWindow {
public:
    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds timeout) override;
};

/// The command that installs the extension: this program's path with --install-gnome-extension.
std::string gnomeExtensionInstallCommand();

/// Whether the extension answers: the front-window part of the accessibility permission in a GNOME
/// session. While it does not, the reason says how to add it, with `installCommand`.
PermissionAnswer gnomeExtensionAnswer(const std::string& installCommand);

/// `input`'s answers joined with the front window's `window` answers: granted only while both are,
/// with both reasons and commands while they are missing.
SessionPermissions::Facility withFrontWindow(SessionPermissions::Facility input,
                                             std::function<PermissionAnswer()> window);

}  // namespace kelvora::platform
