#include "monitor/BrowserTable.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvora::monitor {

namespace {

constexpr std::array kTable{
    BrowserRow{"Safari", BrowserFamily::Safari},   BrowserRow{"Chrome", BrowserFamily::Chromium},
    BrowserRow{"Brave", BrowserFamily::Chromium},  BrowserRow{"Edge", BrowserFamily::Chromium},
    BrowserRow{"Arc", BrowserFamily::Chromium},    BrowserRow{"Vivaldi", BrowserFamily::Chromium},
    BrowserRow{"Opera", BrowserFamily::Chromium},  BrowserRow{"Chromium", BrowserFamily::Chromium},
    BrowserRow{"Firefox", BrowserFamily::Firefox},
};

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

std::span<const BrowserRow> browserTable() {
    return kTable;
}

std::optional<BrowserFamily> browserFamilyOf(std::string_view application) {
    for (const auto& row : kTable) {
        if (containsIgnoringCase(application, row.name)) {
            return row.family;
        }
    }
    return std::nullopt;
}

std::string_view relayFamilyName(BrowserFamily family) {
    switch (family) {
        case BrowserFamily::Chromium:
            return "chromium";
        case BrowserFamily::Firefox:
            return "firefox";
        case BrowserFamily::Safari:
            break;
    }
    return {};
}

}  // namespace kelvora::monitor
