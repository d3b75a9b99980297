#include "monitor/ExtensionBrowserUrl.h"

#include "monitor/BrowserAddress.h"
#include "monitor/BrowserTable.h"

namespace kelvora::monitor {

std::optional<std::string> ExtensionBrowserUrl::addressFor(const ports::ActiveWindowInfo& window,
                                                           std::chrono::milliseconds timeout) {
    const auto family = browserFamilyOf(window.appName);
    if (!family || relayFamilyName(*family).empty()) {
        return std::nullopt;
    }
    const auto reports = m_relay.reports(timeout);
    const std::int64_t processId = window.processId.value_or(0);
    const ports::BrowserTabReport* chosen = nullptr;
    int candidates = 0;
    for (const auto& report : reports) {
        if (report.family != relayFamilyName(*family) || !report.focused || report.privateWindow ||
            !titleMatches(window.title, report)) {
            continue;
        }
        if (processId > 0 && report.browserPid > 0 && report.browserPid != processId) {
            continue;  // the same title in another browser's window
        }
        chosen = &report;
        ++candidates;
    }
    // Two browsers claiming the same window (process ids unknown) leave the owner unknown.
    if (candidates != 1) {
        return std::nullopt;
    }
    return cleanBrowserAddress(chosen->address);
}

}  // namespace kelvora::monitor
