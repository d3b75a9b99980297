#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvora::monitor {

/// How a browser is asked for its address. On Linux only the browsers that run our companion
/// extension answer: the Chromium family and Firefox. Safari-type browsers stay in the table so that
/// they are recognised, and simply never report an address here.
enum class BrowserFamily { Safari, Chromium, Firefox };

struct BrowserRow {
    std::string_view name;  ///< occurs in the application name
    BrowserFamily family;
};

/// The known browsers, in the order they are tried: the first row whose name occurs in the
/// application name decides.
std::span<const BrowserRow> browserTable();

/// The family of the browser `application` names, or nullopt when it names no known browser.
/// Names are compared without regard to case: window classes on Linux spell them in every way
/// ("Google-chrome", "firefox", "Brave-browser").
std::optional<BrowserFamily> browserFamilyOf(std::string_view application);

/// The family name a relay reports for browsers of `family` ("chromium", "firefox"); empty for
/// families that have no relay.
std::string_view relayFamilyName(BrowserFamily family);

}  // namespace kelvora::monitor
