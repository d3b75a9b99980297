#include "core/TrayMenu.h"

namespace kelvora::core {
namespace {

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

}  // namespace

std::string ellipsize(std::string_view text, std::size_t maxChars) {
    std::size_t chars = 0;
    std::size_t keepBytes = 0;  // bytes of the first maxChars - 1 characters
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continuationByte(text[i])) {
            continue;
        }
        if (chars + 1 == maxChars) {
            keepBytes = i;
        }
        ++chars;
    }
    if (chars <= maxChars) {
        return std::string(text);
    }
    if (maxChars == 0) {
        return {};
    }
    std::string_view kept = text.substr(0, keepBytes);
    while (!kept.empty() && kept.back() == ' ') {
        kept.remove_suffix(1);
    }
    return std::string(kept) + "\u2026";
}

std::vector<MenuItem> buildTrayMenu(const TrayMenuState& s) {
    std::vector<MenuItem> items;
    items.push_back({"show", "Show Quorvane", true});
    items.push_back({"status", s.signedIn ? "Logged in as " + s.email : "Not Logged In", false});
    if (s.signedIn) {
        items.push_back({"project_display", "Project: " + ellipsize(s.projectName, kTrayNameChars), false});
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
