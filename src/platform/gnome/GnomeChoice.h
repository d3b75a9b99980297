#pragma once

#include <string>

#include "platform/SessionProbe.h"

namespace kelvora::platform {

/// Takes the screenshot portal for `screenshots` when nothing better serves this Wayland session and
/// xdg-desktop-portal is on the session bus or can be started there; else says why not. `notWayland`
/// is why there is no Wayland compositor (empty when there is one).
void choosePortalScreenshot(const SessionFacts& facts, FacilityChoice& screenshots,
                            const std::string& notWayland);

/// Takes Kelvora's GNOME Shell extension for `frontWindow` when GNOME Shell is this Wayland session's
/// compositor and nothing else serves it (also while the extension is missing: the permission then
/// says how to add it); else says why not.
void chooseGnomeExtension(const SessionFacts& facts, FacilityChoice& frontWindow,
                          const std::string& notWayland);

}  // namespace kelvora::platform
