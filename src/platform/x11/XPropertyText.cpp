#include "platform/x11/XPropertyText.h"

#include <cstdint>
#include <string_view>

namespace kelvora::platform {
namespace {

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        appendUtf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string compoundTextToUtf8(const std::string& text) {
    // GL starts as ASCII and GR as the Latin-1 right half; ESC % G ... ESC % @ encloses UTF-8.
    enum class Set { Ascii, Latin1, Other };
    Set left = Set::Ascii;
    Set right = Set::Latin1;
    bool utf8 = false;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B) {
            const std::string_view rest = std::string_view(text).substr(i + 1);
            if (rest.starts_with("%G")) {
                utf8 = true;
                i += 2;
            } else if (rest.starts_with("%@")) {
                utf8 = false;
                i += 2;
            } else if (rest.starts_with("(B")) {
                left = Set::Ascii;
                i += 2;
            } else if (rest.starts_with("-A")) {
                right = Set::Latin1;
                i += 2;
            } else {
                // Another designation: skip its intermediate bytes and final byte.
                std::size_t k = i + 1;
                while (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x20 &&
                       static_cast<unsigned char>(text[k]) <= 0x2F) {
                    ++k;
                }
                if (k > i + 1 && static_cast<unsigned char>(text[i + 1]) >= 0x2D) {
                    right = Set::Other;
                } else {
                    left = Set::Other;
                }
                i = k;
            }
            continue;
        }
        if (utf8) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80) {
            if (left == Set::Ascii || c < 0x21 || c == 0x7F) {
                out.push_back(static_cast<char>(c));
            } else {
                out += "\xEF\xBF\xBD";
            }
        } else if (c >= 0xA0 && right == Set::Latin1) {
            appendUtf8(out, c);
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::string windowTitle(const std::optional<std::string>& netWmName, const std::optional<std::string>& wmName,
                        LegacyTitleEncoding wmNameEncoding) {
    if (netWmName) {
        return *netWmName;
    }
    if (!wmName) {
        return {};
    }
    switch (wmNameEncoding) {
        case LegacyTitleEncoding::Utf8:
            return *wmName;
        case LegacyTitleEncoding::CompoundText:
            return compoundTextToUtf8(*wmName);
        case LegacyTitleEncoding::Latin1:
            break;
    }
    return latin1ToUtf8(*wmName);
}

std::string wmClassName(const std::string& wmClass) {
    // "instance\0class\0": the class names the application.
    const std::size_t end = wmClass.find('\0');
    if (end == std::string::npos) {
        return {};
    }
    std::string cls = wmClass.substr(end + 1);
    cls = cls.substr(0, cls.find('\0'));
    return latin1ToUtf8(cls);
}

}  // namespace kelvora::platform
