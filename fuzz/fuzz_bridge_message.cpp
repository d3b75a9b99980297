// What a page posts to the bridge, on any bytes: read as a call; a call's arguments go back into a
// reply script and an event script as the bridge writes them. The same bytes as an address: its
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

/// No line breaks that end a script's string literal: U+2028 and U+2029 are escaped, and JSON text
/// has no raw control characters.
void checkScript(const std::string& script) {
    if (script.find("\xE2\x80\xA8") != std::string::npos ||
        script.find("\xE2\x80\xA9") != std::string::npos) {
        fuzz::broken("U+2028 and U+2029 are escaped in scripts");
    }
    for (const char c : script) {
        if (c == '\r' || c == '\0') {
            fuzz::broken("a script holds no raw carriage return or zero byte");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);

    if (const auto call = bridge::parseCall(text)) {
        if (call->id == 0 || call->cmd.empty() || !call->args.is_object()) {
            fuzz::broken("a call has an id, a command and an argument object");
        }
        const nlohmann::ordered_json args = call->args;
        checkScript(bridge::replyScript(call->id, true, args));
        checkScript(bridge::eventScript(call->cmd, args));
        if (nlohmann::json::parse(bridge::toScriptJson(args), nullptr, false) != call->args) {
            fuzz::broken("the arguments' script text reads back as the arguments");
        }
    }
    // Invalid UTF-8 from the core's side is replaced, never thrown.
    checkScript(bridge::eventScript(text, nlohmann::ordered_json(std::string(text))));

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
