#include "core/TrayMenu.h"

namespace kelvora::core {

std::vector<MenuItem> buildTrayMenu(const TrayMenuState& s) {
    std::vector<MenuItem> items;
    items.push_back({"show", "Show Quorvane", true});
    items.push_back({"status", s.signedIn ? "Logged in as " + s.email : "Not Logged In", false});
    if (s.signedIn) {
        items.push_back({"project_display", "Project: " + s.projectName, false});
        items.push_back({"start_timer", s.permitted ? "Start Timer" : "Start Timer (Permissions Missing)",
                         s.permitted && s.hasProject && !s.running});
        items.push_back({"stop_timer", "Stop Timer", s.running});
        items.push_back({"logout", "Logout", true});
    } else {
        items.push_back({"login", "Login", true});
    }
    items.push_back({"quit", "Quit", true});
    return items;
}

}  // namespace kelvora::core
