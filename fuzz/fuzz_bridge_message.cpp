// What a page posts to the bridge, on any bytes: read as a call; a call's arguments go back to a page
// in a reply and an event as the bridge hands them over. The same bytes as an address: its
// origin, the navigation rule, and the app scheme's asset lookup for the path.
#include <string>

#include "FuzzInput.h"
#include "shell/AssetTable.h"
#include "shell/Bridge.h"

using namespace kelvora;
namespace bridge = shell::bridge;

namespace {

/// Every asset of the table decompresses (checked once), and "/index.html" is among them.
const shell::Asset* indexAsset() {
    static const shell::Asset* index = [] {
        const shell::AssetTable table = shell::assetTable();
        for (std::size_t i = 0; i < table.count; ++i) {
            bool ok = false;
            const std::string bytes = shell::decompress(table.entries[i], ok);
            if (!ok || bytes.size() != table.entries[i].size) {
                fuzz::broken("every compiled-in asset decompresses");
            }
        }
        const shell::Asset* found = shell::findAsset("/index.html");
        if (found == nullptr || found->path != "/index.html") {
            fuzz::broken("the table has /index.html");
        }
        return found;
    }();
    return index;
}

/// The values a call hands to a page are JSON text (valid UTF-8, or the page's parse fails), and
/// returns them.
nlohmann::json valuesOf(const shell::PageCall& call) {
    nlohmann::json values = nlohmann::json::parse(call.arguments, nullptr, false);
    if (values.is_discarded() || !values.is_array()) {
        fuzz::broken("a page call's values are a JSON array");
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);

    if (const auto call = bridge::parseCall(text)) {
        if (call->id == 0 || call->cmd.empty() || !call->args.is_object()) {
            fuzz::broken("a call has an id, a command and an argument object");
        }
        const nlohmann::ordered_json args = call->args;
        if (valuesOf(bridge::replyCall(call->id, true, args)) !=
                nlohmann::json::array({call->id, true, call->args}) ||
            valuesOf(bridge::eventCall(call->cmd, args)) != nlohmann::json::array({call->cmd, call->args})) {
            fuzz::broken("a page is handed the call's values as they were");
        }
        if (nlohmann::json::parse(bridge::toScriptJson(args), nullptr, false) != call->args) {
            fuzz::broken("the arguments' script text reads back as the arguments");
        }
    }
    // Invalid UTF-8 from the core's side is replaced, never thrown.
    (void)valuesOf(bridge::eventCall(text, nlohmann::ordered_json(std::string(text))));

    const auto origin = bridge::originOf(text);
    if (origin && (origin->find("://") == std::string::npos || origin->find('@') != std::string::npos)) {
        fuzz::broken("an origin is scheme://host without credentials");
    }
    const bool app = bridge::isAppUri(text, "");
    if (app && (!origin || *origin != bridge::kAppOrigin)) {
        fuzz::broken("only the app's origin is the app");
    }
    if (bridge::navigationAllowed(text, "") != (app || text == "about:blank" || text == "about:srcdoc")) {
        fuzz::broken("navigation stays on the app and the page's own empty documents");
    }
    if (bridge::isAppUri(text, "http://127.0.0.1:5173") && !app &&
        (!origin || *origin != "http://127.0.0.1:5173")) {
        fuzz::broken("the development origin is the only other app origin");
    }

    const shell::Asset* asset = shell::findAsset(text);
    if (asset == nullptr) {
        fuzz::broken("every path answers an asset");
    }
    const std::string_view path = text.substr(0, text.find_first_of("?#"));
    if (asset->path != path && asset != indexAsset()) {
        fuzz::broken("a path not in the table answers /index.html");
    }
    return 0;
}
