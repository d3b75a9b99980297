#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ports/InputSource.h"

namespace kelvora::app {

/// One line read by kelvora-headless on standard input, decoded (docs/headless.md):
///   {"id": 1, "cmd": "greet", "args": {...}}         a command request ("args" missing reads as {})
///   {"menu": "start_timer"}                          a click on a tray menu item
///   {"input": {"type": "move", "dx": 12, "dy": -8}}  one global input event
///   {"notification_action": {"id": 3, "action": "show"}}  the user chose an action of notification 3
/// A line of blanks is skipped; anything else is invalid and is answered with `error`, under the
/// line's "id" when it has one (else null). Pure and thread-safe; any bytes are accepted.
struct ProtocolLine {
    enum class Kind { Blank, Command, Menu, Input, NotificationAction, Invalid };
    Kind kind = Kind::Blank;
    nlohmann::json id;              ///< Command and Invalid: the request's "id", or null
    std::string command;            ///< Command: the command's name
    nlohmann::json args;            ///< Command: the arguments as sent
    std::string menuItem;           ///< Menu: the item id
    ports::InputEvent input{};      ///< Input: the event
    std::int64_t notification = 0;  ///< NotificationAction: the notification's id
    std::string action;             ///< NotificationAction: the chosen action's id
    std::string error;              ///< Invalid: the answer's error text
};

ProtocolLine parseProtocolLine(std::string_view line);

}  // namespace kelvora::app
