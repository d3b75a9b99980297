#include "app/HeadlessSimulation.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "app/HeadlessShell.h"

namespace kelvora::app {
namespace {

using ports::InputEventType;

constexpr std::array<std::pair<const char*, InputEventType>, 7> kInputTypes{{
    {"key", InputEventType::KeyDown},
    {"flags", InputEventType::FlagsChanged},
    {"left", InputEventType::LeftMouseDown},
    {"right", InputEventType::RightMouseDown},
    {"other", InputEventType::OtherMouseDown},
    {"scroll", InputEventType::Scroll},
    {"move", InputEventType::MouseMoved},
}};

void refuse(const std::string& message) {
    nlohmann::ordered_json line;
    line["id"] = nullptr;
    line["error"] = message;
    HeadlessShell::writeProtocolLine(line);
}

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

}  // namespace

bool handleSimulationLine(const nlohmann::json& request, core::App& app, MainLoop& loop,
                          ScriptedInputSource& input) {
    if (!request.is_object() || request.contains("cmd")) {
        return false;
    }
    if (request.contains("menu")) {
        if (!request["menu"].is_string()) {
            refuse("invalid menu line: expected {\"menu\": \"<item id>\"}");
            return true;
        }
        loop.post([&app, id = request["menu"].get<std::string>()] { app.onTrayMenu(id); });
        return true;
    }
    if (request.contains("input")) {
        auto event = parseInput(request["input"]);
        if (!event) {
            refuse(
                "invalid input line: expected {\"input\": {\"type\": "
                "\"key|flags|left|right|other|scroll|move\", \"dx\": int, \"dy\": int}}");
            return true;
        }
        // The reading thread stands in for the input listener thread.
        (void)input.deliver(*event);
        return true;
    }
    return false;
}

}  // namespace kelvora::app
