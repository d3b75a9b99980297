#pragma once

#include <string>
#include <string_view>

namespace kelvora::tray {

/// Decodes UTF-8. A byte that does not start a well-formed sequence (stray continuation byte, overlong
/// form, surrogate, beyond U+10FFFF, truncated) becomes one U+FFFD and decoding resumes after it.
/// Pure; any bytes are accepted.
std::u32string decodeUtf8(std::string_view text);

}  // namespace kelvora::tray
