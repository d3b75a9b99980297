#include "monitor/BrowserAddress.h"

#include <array>

#include "monitor/BrowserTable.h"

namespace kelvora::monitor {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
// Chromium-family browsers join with a hyphen, Firefox with an em dash; some with an en dash.
constexpr std::array<std::string_view, 3> kSeparators{" - ", " \u2014 ", " \u2013 "};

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

bool titleMarksPrivateWindow(std::string_view application, std::string_view windowTitle) {
    const auto family = browserFamilyOf(application);
    if (!family) {
        return false;
    }
    // The mark follows the page's own title: only the part after the last separator counts, so a
    // page that merely talks about private browsing keeps its title.
    std::string_view last = windowTitle;
    for (const auto separator : kSeparators) {
        if (const auto at = windowTitle.rfind(separator); at != std::string_view::npos) {
            const std::string_view after = windowTitle.substr(at + separator.size());
            if (after.size() < last.size()) {
                last = after;
            }
        }
    }
    switch (*family) {
        case BrowserFamily::Firefox:
            return last.find("Private Browsing") != std::string_view::npos;
        case BrowserFamily::Chromium:
            return last.find("Incognito") != std::string_view::npos ||
                   last.find("InPrivate") != std::string_view::npos;
        case BrowserFamily::Safari:
            return last.find("Private Browsing") != std::string_view::npos;
    }
    return false;
}

}  // namespace kelvora::monitor
