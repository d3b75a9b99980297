/*
 * Decodes one line from standard input into a ProtocolLine. An object without "cmd" is tried, in
 * order, as a menu click, a notification action or an input event. Anything else must be a command
 * request with a string "cmd". Every other line becomes Kind::Invalid with a fixed error text.
 */
#include "app/ProtocolLine.h"

#include <array>
#include <optional>
#include <utility>

namespace kelvora::app {
namespace {

using ports::InputEventType;

// Maps the "type" strings of input lines to event types by exact, case-sensitive comparison.
constexpr std::array<std::pair<const char*, InputEventType>, 7> kInputTypes{{
    {"key", InputEventType::KeyDown},
    {"flags", InputEventType::FlagsChanged},
    {"left", InputEventType::LeftMouseDown},
    {"right", InputEventType::RightMouseDown},
    {"other", InputEventType::OtherMouseDown},
    {"scroll", InputEventType::Scroll},
    {"move", InputEventType::MouseMoved},
}};

// Returns an event only for an object with a known string "type". "dx" and "dy" are optional, but
// when present each must be an integer, or the whole event is rejected.
std::optional<ports::InputEvent> parseInput(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
        return std::nullopt;
    }
    ports::InputEvent event;
    const auto& type = j["type"].get_ref<const std::string&>();
    bool known = false;
    for (const auto& [name, value] : kInputTypes) {
        if (type == name) {
            event.type = value;
            known = true;
        }
    }
    if (!known) {
        return std::nullopt;
    }
    for (auto [key, field] : {std::pair{"dx", &event.dx}, std::pair{"dy", &event.dy}}) {
        if (j.contains(key)) {
            if (!j[key].is_number_integer()) {
                return std::nullopt;
            }
            *field = j[key].get<std::int64_t>();
        }
    }
    return event;
}

ProtocolLine invalid(nlohmann::json id, std::string error) {
    ProtocolLine line;
    line.kind = ProtocolLine::Kind::Invalid;
    line.id = std::move(id);
    line.error = std::move(error);
    return line;
}

}  // namespace

ProtocolLine parseProtocolLine(std::string_view text) {
    // Empty text and text of only spaces, tabs and carriage returns count as blank. A default
    // ProtocolLine is Kind::Blank.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) {
        return {};
    }
    // Parses with exceptions off. Malformed JSON yields a discarded value, which fails every
    // is_object() check and ends as Invalid with a null id.
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    // A "cmd" key takes precedence, so {"cmd": "x", "menu": "y"} is read as a command. Among the
    // other keys the first match wins: a line with both "menu" and "input" is a menu click.
    if (request.is_object() && !request.contains("cmd")) {
        if (request.contains("menu")) {
            if (!request["menu"].is_string()) {
                return invalid(nullptr, "invalid menu line: expected {\"menu\": \"<item id>\"}");
            }
            ProtocolLine line;
            line.kind = ProtocolLine::Kind::Menu;
            line.menuItem = request["menu"].get<std::string>();
            return line;
        }
        if (request.contains("notification_action")) {
            const auto& chosen = request["notification_action"];
            if (!chosen.is_object() || !chosen.contains("id") || !chosen["id"].is_number_integer() ||
                !chosen.contains("action") || !chosen["action"].is_string()) {
                return invalid(nullptr,
                               "invalid notification_action line: expected {\"notification_action\": "
                               "{\"id\": int, \"action\": \"<action id>\"}}");
            }
            ProtocolLine line;
            line.kind = ProtocolLine::Kind::NotificationAction;
            line.notification = chosen["id"].get<std::int64_t>();
            line.action = chosen["action"].get<std::string>();
            return line;
        }
        if (request.contains("input")) {
            auto event = parseInput(request["input"]);
            if (!event) {
                return invalid(nullptr,
                               "invalid input line: expected {\"input\": {\"type\": "
                               "\"key|flags|left|right|other|scroll|move\", \"dx\": int, \"dy\": int}}");
            }
            ProtocolLine line;
            line.kind = ProtocolLine::Kind::Input;
            line.input = *event;
            return line;
        }
    }
    // Also catches an object with none of the four keys, e.g. {"id": 2}, which is answered under
    // id 2.
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
        return invalid(
            request.is_object() && request.contains("id") ? request["id"] : nlohmann::json(nullptr),
            "invalid request: expected {\"id\": ..., \"cmd\": \"name\", \"args\": {...}}");
    }
    ProtocolLine line;
    line.kind = ProtocolLine::Kind::Command;
    line.id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    line.command = request["cmd"].get<std::string>();
    // The arguments' shape is not checked here. Only a missing "args" is replaced by an empty
    // object.
    line.args = request.contains("args") ? request["args"] : nlohmann::json::object();
    return line;
}

}  // namespace kelvora::app
