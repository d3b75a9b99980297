#pragma once

#include <optional>
#include <string>

/// The text properties of a window as the X server hands them over, turned into UTF-8. Pure: no X
/// connection, any bytes are accepted (shared with the front-window reader and its fuzz target).
namespace kelvora::platform {

/// Converts compound text (ISO 2022 as X11 uses it) to UTF-8: ASCII and the Latin-1 right half, and
/// embedded UTF-8 segments; characters of other character sets become U+FFFD.
std::string compoundTextToUtf8(const std::string& text);
/// Converts Latin-1 text to UTF-8.
std::string latin1ToUtf8(const std::string& text);

/// How WM_NAME is encoded, by its property type.
enum class LegacyTitleEncoding { Utf8, CompoundText, Latin1 };

/// The window's title: _NET_WM_NAME (UTF-8) when the window has it, else WM_NAME converted from its
/// encoding; empty when it has neither.
std::string windowTitle(const std::optional<std::string>& netWmName, const std::optional<std::string>& wmName,
                        LegacyTitleEncoding wmNameEncoding);

/// The class part of WM_CLASS ("instance\0class\0", Latin-1) in UTF-8; empty when the value holds no
/// second part.
std::string wmClassName(const std::string& wmClass);

}  // namespace kelvora::platform
