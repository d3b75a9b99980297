#include "monitor/BrowserAddress.h"

#include <array>

namespace kelvora::monitor {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

std::optional<std::string> cleanBrowserAddress(std::string_view raw) {
    const auto first = raw.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto last = raw.find_last_not_of(kSpace);
    std::string address(raw.substr(first, last - first + 1));
    const auto scheme = address.find("://");
    if (!address.starts_with("http") && scheme == std::string::npos) {
        return std::nullopt;
    }
    if (scheme != std::string::npos) {
        // The authority runs from after "://" to the first '/', '?' or '#'; user name and password
        // end at its last '@'.
        const auto authority = scheme + 3;
        const auto end = address.find_first_of("/?#", authority);
        const auto at = address.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at != std::string::npos && at >= authority && (end == std::string::npos || at < end)) {
            address.erase(authority, at + 1 - authority);
        }
    }
    return address;
}

bool titleMatches(std::string_view windowTitle, const ports::BrowserTabReport& report) {
    if (!report.windowTitle.empty() && report.windowTitle == windowTitle) {
        return true;
    }
    const std::string_view tab = report.tabTitle;
    if (tab.empty() || !windowTitle.starts_with(tab)) {
        return false;
    }
    const std::string_view rest = windowTitle.substr(tab.size());
    // Chromium-family browsers join with a hyphen, Firefox with an em dash; some with an en dash.
    constexpr std::array<std::string_view, 3> kSeparators{" - ", " \u2014 ", " \u2013 "};
    if (rest.empty()) {
        return true;
    }
    for (const auto separator : kSeparators) {
        if (rest.starts_with(separator)) {
            return true;
        }
    }
    return false;
}

}  // namespace kelvora::monitor
