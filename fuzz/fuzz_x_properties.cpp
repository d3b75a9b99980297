// The front-window sampler's decoding of window properties on any bytes: the first byte picks which
// properties the window has and WM_NAME's type, the rest is split between _NET_WM_NAME, WM_NAME and
// WM_CLASS. Latin-1 always becomes valid UTF-8 of the same characters; compound text without UTF-8
// segments becomes valid UTF-8; the class is the Latin-1 second part of WM_CLASS.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

#include "FuzzInput.h"
#include "platform/x11/XPropertyText.h"

using namespace kelvora;
using platform::LegacyTitleEncoding;

namespace {

/// True for well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

/// Counts the characters of valid UTF-8.
std::size_t characters(std::string_view s) {
    std::size_t count = 0;
    for (const char c : s) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint8_t shape = input.ConsumeIntegral<std::uint8_t>();
    const std::string netName = input.ConsumeRandomLengthString(4096);
    const std::string name = input.ConsumeRandomLengthString(4096);
    const std::string wmClass = input.ConsumeRemainingBytesAsString();
    const auto encoding = static_cast<LegacyTitleEncoding>((shape >> 2) % 3);
    const std::optional<std::string> netWmName = (shape & 1) != 0 ? std::optional(netName) : std::nullopt;
    const std::optional<std::string> wmName = (shape & 2) != 0 ? std::optional(name) : std::nullopt;

    const std::string title = platform::windowTitle(netWmName, wmName, encoding);
    if (netWmName && title != *netWmName) {
        fuzz::broken("_NET_WM_NAME is the title when the window has it");
    }
    if (!netWmName && !wmName && !title.empty()) {
        fuzz::broken("a window without names has no title");
    }

    const std::string latin1 = platform::latin1ToUtf8(name);
    if (!validUtf8(latin1) || characters(latin1) != name.size()) {
        fuzz::broken("Latin-1 becomes valid UTF-8 of as many characters");
    }
    const std::string compound = platform::compoundTextToUtf8(name);
    if (name.find("\x1B%G") == std::string::npos && !validUtf8(compound)) {
        fuzz::broken("compound text without UTF-8 segments becomes valid UTF-8");
    }
    if (name.find('\x1B') == std::string::npos && compound != latin1) {
        // Without escapes, GL is ASCII and GR Latin-1: the C1 controls become U+FFFD.
        bool c1 = false;
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            c1 = c1 || (u >= 0x80 && u < 0xA0);
        }
        if (!c1) {
            fuzz::broken("compound text without escapes reads as Latin-1");
        }
    }

    const std::string cls = platform::wmClassName(wmClass);
    if (!validUtf8(cls) || cls.find('\0') != std::string::npos) {
        fuzz::broken("the class is valid UTF-8 without zero bytes");
    }
    if (wmClass.find('\0') == std::string::npos && !cls.empty()) {
        fuzz::broken("WM_CLASS without its separator has no class");
    }
    return 0;
}
