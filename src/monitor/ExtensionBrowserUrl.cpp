#include "monitor/ExtensionBrowserUrl.h"

#include "monitor/BrowserAddress.h"
#include "monitor/BrowserTable.h"

namespace kelvora::monitor {

std::optional<std::string> ExtensionBrowserUrl::addressFor(const ports::ActiveWindowInfo& window,
                                                           std::chrono::milliseconds timeout) {
    return pageFor(window, timeout).address;
}

ports::BrowserPage ExtensionBrowserUrl::pageFor(const ports::ActiveWindowInfo& window,
                                                std::chrono::milliseconds timeout) {
    const auto family = browserFamilyOf(window.appName);
    if (!family || relayFamilyName(*family).empty()) {
        return {};
    }
    const auto reports = m_relay.reports(timeout);
    const std::int64_t processId = window.processId.value_or(0);
    const ports::BrowserTabReport* chosen = nullptr;
    int candidates = 0;
    ports::BrowserPage page;
    for (const auto& report : reports) {
        if (report.family != relayFamilyName(*family)) {
            continue;
        }
        if (processId > 0 && report.browserPid > 0 && report.browserPid != processId) {
            continue;  // another browser's window
        }
        if (!report.focused) {
            // The browser owning the front window says none of the windows its extension sees
            // has the focus: the front one is hidden from the extension, as private windows are
            // unless the user lets it in.
            if (processId > 0 && report.browserPid == processId) {
                page.privateWindow = true;
            }
            continue;
        }
        if (report.privateWindow) {
            page.privateWindow = true;
            continue;
        }
        if (!titleMatches(window.title, report)) {
            continue;
        }
        chosen = &report;
        ++candidates;
    }
    // Two browsers claiming the same window (process ids unknown) leave the owner unknown.
    if (candidates == 1 && !page.privateWindow) {
        page.address = cleanBrowserAddress(chosen->address);
    }
    return page;
}

}  // namespace kelvora::monitor
