/*
 * Holds the page-bridge rules and scripts: origin checks for navigation, event filters, parsing of
 * the JSON calls pages post, and the JSON and script text sent back. Outgoing page calls pair a
 * receiver name with JSON text of an argument array, which kPageCallFunction parses and spreads
 * into the page's matching receiver.
 */
#include "shell/Bridge.h"

#include <algorithm>
#include <cctype>

#include "common/Address.h"

namespace kelvora::shell::bridge {
std::optional<std::string> originOf(std::string_view uri) {
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const std::string_view scheme = uri.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) {
        return std::nullopt;  // no host, or credentials in the address
    }
    return common::asciiLower(scheme) + "://" + common::asciiLower(rest);
}

bool isAppUri(std::string_view uri, std::string_view devOrigin) {
    const auto origin = originOf(uri);
    if (!origin) {
        return false;
    }
    return *origin == kAppOrigin || (!devOrigin.empty() && *origin == common::asciiLower(devOrigin));
}

bool navigationAllowed(std::string_view uri, std::string_view devOrigin) {
    // These are exact matches: "about:blank#x" has no "://" and is refused.
    if (uri == "about:blank" || uri == "about:srcdoc") {
        return true;
    }
    return isAppUri(uri, devOrigin);
}

bool deliverable(std::string_view event) {
    return !event.starts_with("internal:");
}

bool latestOnly(std::string_view event) {
    return event == "time-update";
}

bool keptForNewPage(std::string_view event) {
    return event != "request-login" && event != "logout-user" && event != "idle_ended" &&
           event != "limit-reached" && event != "keeps-running";
}

std::optional<Call> parseCall(std::string_view json) {
    // Parsed without exceptions; malformed text yields a discarded value.
    const auto message = nlohmann::json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return std::nullopt;
    }
    const auto id = message.find("id");
    const auto cmd = message.find("cmd");
    if (id == message.end() || cmd == message.end() || !cmd->is_string() ||
        cmd->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    Call call;
    // Only a positive integer id is accepted; 0, negatives, fractions and strings leave id at 0,
    // which is rejected below.
    if (id->is_number_unsigned()) {
        call.id = id->get<std::uint64_t>();
    } else if (id->is_number_integer() && id->get<std::int64_t>() > 0) {
        call.id = static_cast<std::uint64_t>(id->get<std::int64_t>());
    }
    if (call.id == 0) {
        return std::nullopt;
    }
    call.cmd = cmd->get<std::string>();
    // A missing or null args keeps the default empty object, while any other non-object rejects
    // the whole call.
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::nullopt;
        }
        call.args = *args;
    }
    return call;
}

namespace {

/// JSON text, invalid UTF-8 replaced.
std::string json(const nlohmann::ordered_json& value) {
    // Compact output with ensure_ascii off, so non-ASCII stays as raw UTF-8, and invalid bytes
    // become U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string toScriptJson(const nlohmann::ordered_json& value) {
    std::string text = json(value);
    // "</script>" cannot matter here (no HTML parser sees it), but U+2028/U+2029 are kept out of
    // string literals for older script engines.
    std::string out;
    out.reserve(text.size());
    // Because of ensure_ascii off, U+2028 and U+2029 appear as raw three-byte sequences; each
    // becomes a six-character escape, and i skips its other two bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The values go through toScriptJson, so they cannot end the literal. Receivers already on
// window.__kelvora are kept and only missing ones are filled, while label, version and origin are
// overwritten on each run.
std::string injectedScript(std::string_view label, std::string_view version, std::string_view origin) {
    nlohmann::ordered_json values;
    values["label"] = label;
    values["version"] = version;
    values["origin"] = origin;
    // Receivers that drop what arrives until the page's own bridge replaces them; events handed
    // over to a new page wait in `held` for it.
    return "(function () {\n"
           "  var values = " +
           toScriptJson(values) +
           ";\n"
           "  var k = window.__kelvora || {};\n"
           "  k.label = values.label; k.version = values.version; k.origin = values.origin;\n"
           "  if (!k.reply) k.reply = function () {};\n"
           "  if (!k.event) k.event = function () {};\n"
           "  if (!k.catchUp) k.catchUp = function (events) {\n"
           "    k.held = (k.held || []).concat(events);\n"
           "  };\n"
           "  window.__kelvora = k;\n"
           "})();\n";
}

// Calls the named receiver only when it is a function, with the bridge object as this and the
// parsed array spread as arguments.
const char* const kPageCallFunction =
    "var k = window.__kelvora, f = k && k[receiver];\n"
    "if (typeof f === 'function') f.apply(k, JSON.parse(values));";

PageCall replyCall(std::uint64_t id, bool ok, const nlohmann::ordered_json& value) {
    // The array order (id, ok, value) is the receiver's parameter order.
    return {"reply", json(nlohmann::ordered_json::array({id, ok, value}))};
}

PageCall eventCall(std::string_view event, const nlohmann::ordered_json& payload) {
    return {"event", json(nlohmann::ordered_json::array({event, payload}))};
}

PageCall catchUpCall(const std::vector<HeldEvent>& events) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& event : events) {
        list.push_back(nlohmann::ordered_json::array({event.name, event.payload}));
    }
    // The list is wrapped in one more array so that it arrives as a single argument: two events
    // give [[["a",p],["b",q]]].
    return {"catchUp", json(nlohmann::ordered_json::array({list}))};
}

}  // namespace kelvora::shell::bridge
