#pragma once

#include "core/Vocabulary.h"

#include <cstddef>
#include <string>
#include <string_view>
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

/// Longest project name the menu shows whole, in characters; longer ones are cut.
inline constexpr std::size_t kTrayNameChars = 40;

/// `text` cut to at most `maxChars` characters (UTF-8 code points), the last of them an ellipsis
/// ("…") when anything was cut; spaces before the ellipsis are dropped.
std::string ellipsize(std::string_view text, std::size_t maxChars);

/// The whole tray menu for `state`: seven items when signed in, four when signed out. A long
/// project name is cut to kTrayNameChars characters.
std::vector<MenuItem> buildTrayMenu(const TrayMenuState& state);

}  // namespace kelvora::core
