#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/WebEngine.h"

/// The page side of the bridge speaks docs/bridge.md: these helpers hold its rules and scripts
/// apart from GTK, so that they can be tested on their own.
namespace kelvora::shell::bridge {

/// The origin the app's own pages are served from.
inline constexpr std::string_view kAppOrigin = "app://localhost";
/// The name of the script message handler pages post to.
inline constexpr std::string_view kHandlerName = "kelvora";

/// "scheme://host[:port]" of an address, lower-cased scheme and host; nullopt when it has none.
std::optional<std::string> originOf(std::string_view uri);

/// Whether `uri` belongs to the app: the app scheme's origin, or the development server's origin
/// when one is set (`devOrigin` empty otherwise).
bool isAppUri(std::string_view uri, std::string_view devOrigin);

/// Whether a frame may navigate to `uri`: the app's own pages, and the empty documents a page
/// creates for itself ("about:blank", "about:srcdoc"). Everything else (other sites, files dropped
/// onto a window, data addresses) is refused.
bool navigationAllowed(std::string_view uri, std::string_view devOrigin);

/// Whether an event goes to pages: core-internal events ("internal:...") never do.
bool deliverable(std::string_view event);

/// Whether an event is the core's once-a-second state ("time-update"): each one replaces the one
/// before, so a hidden window needs only the latest, given to it when it is shown again.
bool latestOnly(std::string_view event);

/// Whether a page that loads after the event was emitted still needs it: the newest of each such
/// event is kept for a window without a page and handed over once its page is in. Not kept: what a
/// new page reads for itself as it starts ("request-login", "logout-user", "idle_ended"), and
/// announcements of a moment that has passed ("limit-reached": the desktop told it while the window
/// was away; "keeps-running").
bool keptForNewPage(std::string_view event);

/// One event held for a page, with its payload.
struct HeldEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

/// One call from a page: {"id": positive integer, "cmd": string, "args": object (optional)}.
struct Call {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};
/// Reads a posted message (its JSON text); nullopt when it is not a well-formed call.
std::optional<Call> parseCall(std::string_view json);

/// The script injected at document start into each window's main frame.
std::string injectedScript(std::string_view label, std::string_view version, std::string_view origin);
/// Settles call `id` on the page.
PageCall replyCall(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);
/// Delivers an event to the page.
PageCall eventCall(std::string_view event, const nlohmann::ordered_json& payload);

/// Hands a newly loaded page the events held for it, oldest first: the page's bridge passes each to
/// its listeners once one is registered for it, unless a newer one of the same name arrived
/// meanwhile.
PageCall catchUpCall(const std::vector<HeldEvent>& events);

/// The function every call runs through, with its two parameters: `receiver` (a name of the
/// bridge's) and `values` (JSON text of the array of its arguments).
extern const char* const kPageCallFunction;

/// JSON text safe to embed in a script (invalid UTF-8 replaced).
std::string toScriptJson(const nlohmann::ordered_json& value);

}  // namespace kelvora::shell::bridge
