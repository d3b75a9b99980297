#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ports/BrowserRelay.h"

namespace kelvora::monitor {

/// The address as it may be recorded: white space trimmed at both ends, the user name and password
/// of its authority removed ("https://ann:secret@host/" becomes "https://host/"). nullopt when the
/// text is empty or neither begins with "http" nor contains "://" (blank-page markers and the like).
std::optional<std::string> cleanBrowserAddress(std::string_view raw);

/// True when `report` describes the window titled `windowTitle`: the browser's own window title is
/// the same, or the window title is the active tab's title, alone or followed by the browser's
/// suffix (" - Chromium", " — Mozilla Firefox", ...).
bool titleMatches(std::string_view windowTitle, const ports::BrowserTabReport& report);

/// True when `windowTitle`, the title of a window of the browser `application`, carries the
/// browser's private-window mark in its last part: "Private Browsing" for Firefox ("Page — Mozilla
/// Firefox Private Browsing"), "Incognito" or "InPrivate" for the Chromium family ("Page - Chromium
/// (Incognito)"). Never for applications outside the browser table.
bool titleMarksPrivateWindow(std::string_view application, std::string_view windowTitle);

}  // namespace kelvora::monitor
