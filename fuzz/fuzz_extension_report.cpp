// The extension's focus report on any bytes, as one native message's JSON: applied to the browser
// host's report (twice, the second time to a report that already holds a title and an address), with
// the report's rules checked after each.
#include "FuzzInput.h"
#include "app/BrowserHost.h"

using namespace kelvora;

namespace {

void check(const app::BrowserHost& host) {
    const auto& report = host.report();
    if (report.family != "chromium" || report.browserPid != 7) {
        fuzz::broken("the family and the browser stay those the host was started for");
    }
    if ((!report.focused || report.privateWindow) &&
        (!report.tabTitle.empty() || !report.windowTitle.empty() || !report.address.empty())) {
        fuzz::broken("no title or address without a focused, non-private window");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message = fuzz::text(data, size);
    app::BrowserHost fresh("chromium", 7);
    const bool understood = fresh.applyMessage(message);
    check(fresh);
    if (!understood && (fresh.report().focused || fresh.report().privateWindow)) {
        fuzz::broken("a message that is not understood changes nothing");
    }

    app::BrowserHost earlier("chromium", 7);
    (void)earlier.applyMessage(R"({"type":"focus","focused":true,"title":"t","url":"https://a.test/"})");
    const auto before = earlier.report();
    if (!earlier.applyMessage(message)) {
        const auto& after = earlier.report();
        if (after.tabTitle != before.tabTitle || after.address != before.address ||
            after.focused != before.focused) {
            fuzz::broken("a message that is not understood keeps the report");
        }
    }
    check(earlier);
    return 0;
}
