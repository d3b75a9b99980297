#pragma once

#include "core/Vocabulary.h"

#include <string>
#include <vector>

#include "ports/Shell.h"

namespace kelvora::core {

/// What the tray menu shows, gathered by App::update_tray.
struct TrayMenuState {
    bool signedIn = false;
    /// The e-mail shown in the status line (taken from the caller, not from the store).
    std::string email;
    /// Both permissions granted.
    bool permitted = false;
    /// The stored user has a current project id.
    bool hasProject = false;
    /// Name of the current project, "None" when unknown.
    std::string projectName = "None";
    /// A session of the current project is active.
    bool running = false;
};

/// The whole tray menu for `state`: seven items when signed in, four when signed out.
std::vector<MenuItem> buildTrayMenu(const TrayMenuState& state);

}  // namespace kelvora::core
