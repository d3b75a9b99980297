// The app's side of a browser relay on any bytes: what a relay socket sent until it closed is read
// as a report line. A report that reads is written back as the relay writes it and reads the same.
#include "FuzzInput.h"
#include "platform/linux/BrowserRelaySocket.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto report = platform::decodeRelayAnswer(fuzz::text(data, size));
    if (!report) {
        return 0;
    }
    const std::string line = platform::encodeReport(*report);
    if (line.find('\n') != std::string::npos) {
        fuzz::broken("a report is one line");
    }
    const auto again = platform::decodeRelayAnswer(line + "\r\n");
    if (!again || again->family != report->family || again->browserPid != report->browserPid ||
        again->focused != report->focused || again->privateWindow != report->privateWindow ||
        again->tabTitle != report->tabTitle || again->windowTitle != report->windowTitle ||
        again->address != report->address) {
        fuzz::broken("a report reads back from its line");
    }
    return 0;
}
