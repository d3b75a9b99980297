// The browser host's side of native messaging on any byte stream: the stream is cut into frames once
// whole and once in pieces of sizes the input chooses (the first bytes), and both cuts must give the
// same messages and the same failure (a length above the 1 MB limit). Every message is applied to the
// host's report as the extension's, and the report obeys its rules: nothing but the family and the
// browser when no window has the focus, no title and no address for a private window, and the
// relay's line carries it unchanged.
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "app/BrowserHost.h"
#include "app/NativeMessaging.h"
#include "platform/linux/BrowserRelaySocket.h"

using namespace kelvora;

namespace {

struct Cut {
    std::vector<std::string> messages;
    bool failed = false;
    bool partial = false;
};

Cut decode(std::string_view stream, std::string_view pieceSizes) {
    app::NativeMessageDecoder decoder;
    Cut cut;
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < stream.size()) {
        // Sizes 1..256 from the input, cycled; without any, everything at once.
        const std::size_t n = pieceSizes.empty()
                                  ? stream.size()
                                  : 1 + static_cast<unsigned char>(pieceSizes[piece++ % pieceSizes.size()]);
        decoder.feed(stream.substr(at, n));
        at += std::min(n, stream.size() - at);
        while (auto message = decoder.next()) {
            if (message->size() > app::kNativeMessageCap) {
                fuzz::broken("no message is longer than the limit");
            }
            cut.messages.push_back(std::move(*message));
        }
    }
    cut.failed = decoder.failed();
    cut.partial = decoder.partial();
    return cut;
}

void checkReport(const ports::BrowserTabReport& report) {
    if (report.family != "firefox" || report.browserPid != 4242) {
        fuzz::broken("the family and the browser stay those the host was started for");
    }
    if ((!report.focused || report.privateWindow) &&
        (!report.tabTitle.empty() || !report.windowTitle.empty() || !report.address.empty())) {
        fuzz::broken("no title or address without a focused, non-private window");
    }
    if (report.privateWindow && !report.focused) {
        fuzz::broken("only a focused window is private");
    }
    const auto relayed = platform::decodeRelayAnswer(platform::encodeReport(report) + "\n");
    if (!relayed) {
        fuzz::broken("the relay's line reads back");
    }
    // Titles and addresses the extension sent are valid UTF-8 (the JSON reader checks it), so the
    // relay carries them unchanged.
    if (relayed->focused != report.focused || relayed->privateWindow != report.privateWindow ||
        relayed->tabTitle != report.tabTitle || relayed->windowTitle != report.windowTitle ||
        relayed->address != report.address || relayed->family != report.family ||
        relayed->browserPid != report.browserPid) {
        fuzz::broken("the relay's line carries the report unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    // The first byte says how many of the following bytes are piece sizes.
    const std::size_t sizes = input.empty() ? 0 : std::min<std::size_t>(input[0] & 0x0f, input.size() - 1);
    const std::string_view pieceSizes = input.substr(input.empty() ? 0 : 1, sizes);
    const std::string_view stream = input.substr(input.empty() ? 0 : 1 + sizes);

    const Cut whole = decode(stream, {});
    const Cut pieces = decode(stream, pieceSizes);
    if (whole.messages != pieces.messages || whole.failed != pieces.failed ||
        whole.partial != pieces.partial) {
        fuzz::broken("the messages do not depend on how the stream arrives");
    }
    if (whole.failed && whole.partial) {
        fuzz::broken("a failed decoder holds nothing back");
    }
    // Framing what was decoded gives the stream back, up to the unfinished or refused rest.
    std::string reframed;
    for (const std::string& message : whole.messages) {
        reframed += app::encodeNativeMessage(message);
    }
    if (!stream.starts_with(reframed)) {
        fuzz::broken("the messages are the stream's frames in order");
    }
    if (!whole.failed && !whole.partial && reframed.size() != stream.size()) {
        fuzz::broken("a stream that is neither failed nor unfinished is all frames");
    }

    app::BrowserHost host("firefox", 4242);
    for (const std::string& message : whole.messages) {
        (void)host.applyMessage(message);
        checkReport(host.report());
    }
    return 0;
}
