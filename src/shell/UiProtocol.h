#pragma once

// What the app and its interface process say to each other over their link (UiLink): one JSON object
// a message, its kind in "t". The app sends "start" first (the windows, their settings and the events
// their first pages need), then "window", "prepare", "event", "reply" and, last, "exit". The interface
// process sends "command", "window-state", "parent-handle", "idle", "restart", "lost",
// "engine-failed", "no-display" (then it ends) and "log", and answers "exit" with "handover" (what the
// windows' next pages still need) before it ends. Both sides are the same program, so no version is
// negotiated.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Shell.h"
#include "shell/Bridge.h"
#include "shell/WindowHost.h"
#include "shell/WindowSettings.h"

namespace kelvora::shell::ui {

/// The command-line option that makes the program an interface process: "--ui-process FD APP_ID",
/// FD the link's socket, APP_ID the application's identifier (its windows carry it).
inline constexpr std::string_view kOption = "--ui-process";

using Message = nlohmann::ordered_json;
using HeldByWindow = std::map<std::string, std::vector<bridge::HeldEvent>>;

Message start(const WindowHostConfig& config, const std::vector<WindowSettings>& windows,
              const HeldByWindow& held, bool loadEngine);
struct Start {
    WindowHostConfig config;
    std::vector<WindowSettings> windows;
    HeldByWindow held;
    bool loadEngine = false;
};
/// Nullopt when the message is not a well-formed "start".
std::optional<Start> readStart(const Message& message);

Message handover(const HeldByWindow& held);
HeldByWindow readHeld(const Message& value);

std::string_view actionName(ports::WindowAction action);
std::optional<ports::WindowAction> actionNamed(std::string_view name);

/// The string member `key` of `message`, empty when it has none.
std::string text(const Message& message, const char* key);
/// The boolean member `key` of `message`, false when it has none.
bool flag(const Message& message, const char* key);

}  // namespace kelvora::shell::ui
