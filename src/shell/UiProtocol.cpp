/*
 * Builds and reads the JSON messages exchanged with the interface process. start() and readStart()
 * are counterparts for the first message, handover() and readHeld() for held events, and
 * actionName()/actionNamed() for window actions, through one table. The readers fall back to
 * defaults for missing or mistyped members. readStart() alone rejects the whole message, when
 * "windows" is not an array or one entry has no label.
 */
#include "shell/UiProtocol.h"

#include <array>
#include <utility>

namespace kelvora::shell::ui {

namespace {

// A single table serves both directions, so a name always maps back to the action it came from.
constexpr std::array<std::pair<ports::WindowAction, std::string_view>, 4> kActions{{
    {ports::WindowAction::Show, "show"},
    {ports::WindowAction::Hide, "hide"},
    {ports::WindowAction::Focus, "focus"},
    {ports::WindowAction::Unminimize, "unminimize"},
}};

int number(const Message& message, const char* key, int otherwise) {
    const auto it = message.find(key);
    // Accepts signed or unsigned integers; a float or string yields `otherwise`.
    return it != message.end() && it->is_number_integer() ? it->get<int>() : otherwise;
}

}  // namespace

std::string text(const Message& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Message& message, const char* key) {
    const auto it = message.find(key);
    // Only a JSON true counts; 1 or "true" give false.
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

Message start(const WindowHostConfig& config, const std::vector<WindowSettings>& windows,
              const HeldByWindow& held, bool loadEngine) {
    Message list = Message::array();
    for (const auto& w : windows) {
        // visibleAtStart is not sent: readStart() sets it false and leaves showing to later
        // "window" messages.
        list.push_back({{"label", w.label},
                        {"path", w.path},
                        {"title", w.title},
                        {"width", w.width},
                        {"height", w.height},
                        {"centred", w.centred},
                        {"resizable", w.resizable},
                        {"minimizable", w.minimizable},
                        {"closable", w.closable},
                        {"minWidth", w.minWidth},
                        {"minHeight", w.minHeight}});
    }
    return {{"t", "start"},
            {"version", config.version},
            {"serviceOrigin", config.serviceOrigin},
            {"devOrigin", config.devOrigin},
            {"automation", config.automation},
            {"placementFile", config.placementFile.string()},
            {"pageGraceSeconds", config.pageGraceSeconds},
            {"windows", std::move(list)},
            {"held", handover(held)["held"]},
            {"loadEngine", loadEngine}};
}

std::optional<Start> readStart(const Message& message) {
    const auto windows = message.find("windows");
    if (text(message, "t") != "start" || windows == message.end() || !windows->is_array()) {
        return std::nullopt;
    }
    Start out;
    out.config.version = text(message, "version");
    out.config.serviceOrigin = text(message, "serviceOrigin");
    out.config.devOrigin = text(message, "devOrigin");
    out.config.automation = flag(message, "automation");
    out.config.placementFile = text(message, "placementFile");
    // Defaults to 60 when absent; a negative value is clamped before the unsigned cast, so -5
    // becomes 0.
    out.config.pageGraceSeconds = static_cast<unsigned>(std::max(0, number(message, "pageGraceSeconds", 60)));
    for (const auto& w : *windows) {
        // One bad entry rejects the whole "start".
        if (!w.is_object() || text(w, "label").empty()) {
            return std::nullopt;
        }
        WindowSettings settings;
        settings.label = text(w, "label");
        settings.path = text(w, "path");
        settings.title = text(w, "title");
        // A missing or non-integer size keeps the WindowSettings default.
        settings.width = number(w, "width", settings.width);
        settings.height = number(w, "height", settings.height);
        settings.visibleAtStart = false;  // the app says what to show
        settings.centred = flag(w, "centred");
        settings.resizable = flag(w, "resizable");
        settings.minimizable = flag(w, "minimizable");
        settings.closable = flag(w, "closable");
        settings.minWidth = number(w, "minWidth", 0);
        settings.minHeight = number(w, "minHeight", 0);
        out.windows.push_back(std::move(settings));
    }
    if (const auto held = message.find("held"); held != message.end()) {
        out.held = readHeld(*held);
    }
    out.loadEngine = flag(message, "loadEngine");
    return out;
}

Message handover(const HeldByWindow& held) {
    Message byWindow = Message::object();
    for (const auto& [label, events] : held) {
        Message list = Message::array();
        for (const auto& event : events) {
            // Each event becomes a two-element array: its name, then its payload.
            list.push_back(Message::array({event.name, event.payload}));
        }
        byWindow[label] = std::move(list);
    }
    return {{"t", "handover"}, {"held", std::move(byWindow)}};
}

HeldByWindow readHeld(const Message& value) {
    HeldByWindow out;
    if (!value.is_object()) {
        return out;
    }
    for (const auto& [label, list] : value.items()) {
        if (!list.is_array()) {
            continue;
        }
        // The label is added even when no entry in its list is valid, leaving it with an empty
        // list.
        auto& events = out[label];
        for (const auto& entry : list) {
            // The payload may be any JSON value; only the name must be a string.
            if (entry.is_array() && entry.size() == 2 && entry[0].is_string()) {
                events.push_back(bridge::HeldEvent{entry[0].get<std::string>(), entry[1]});
            }
        }
    }
    return out;
}

std::string_view actionName(ports::WindowAction action) {
    for (const auto& [value, name] : kActions) {
        if (value == action) {
            return name;
        }
    }
    // An action missing from the table is named "show".
    return "show";
}

std::optional<ports::WindowAction> actionNamed(std::string_view name) {
    for (const auto& [value, n] : kActions) {
        if (n == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace kelvora::shell::ui
