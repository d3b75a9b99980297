#include "platform/gnome/GnomeChoice.h"

#include "platform/gnome/GnomeShellWindow.h"

namespace kelvora::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kKWin = "org.kde.KWin";

}  // namespace

void choosePortalScreenshot(const SessionFacts& f, FacilityChoice& screenshots,
                            const std::string& notWayland) {
    std::string why;
    if (!notWayland.empty()) {
        why = notWayland;
    } else if (!screenshots.backend.empty()) {
        why = screenshots.backend + " serves this session without any question to the user";
    } else if (f.hasBusName(kKWin)) {
        why = "KWin's own screenshot interface serves KDE Plasma";
    } else if (!f.offersBusName(kPortal)) {
        why = "xdg-desktop-portal is not on the session bus and cannot be started there";
    }
    if (!why.empty()) {
        screenshots.passedOver.emplace_back(backend::kPortalScreenshot, why);
        return;
    }
    screenshots.backend = backend::kPortalScreenshot;
    screenshots.note = std::string(kPortal) +
                       (f.hasBusName(kPortal) ? " is on the session bus" : " starts on demand") +
                       "; the desktop asks the user once";
}

void chooseGnomeExtension(const SessionFacts& f, FacilityChoice& frontWindow, const std::string& notWayland) {
    std::string why;
    if (!notWayland.empty()) {
        why = notWayland;
    } else if (!frontWindow.backend.empty()) {
        why = frontWindow.backend + " serves this session";
    } else if (!f.hasBusName(gnome::kShellBusName)) {
        why = "GNOME Shell is not on the session bus";
    }
    if (!why.empty()) {
        frontWindow.passedOver.emplace_back(backend::kGnomeExtension, why);
        return;
    }
    frontWindow.backend = backend::kGnomeExtension;
    frontWindow.note =
        f.hasBusName(gnome::kExtensionBusName)
            ? "Kelvora's GNOME Shell extension answers as " + std::string(gnome::kExtensionBusName)
            : "GNOME Shell is on the session bus, Kelvora's extension is not: install it with "
              "--install-gnome-extension, then sign out and in again";
}

}  // namespace kelvora::platform
