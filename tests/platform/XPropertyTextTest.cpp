// The front-window reader's property decoding, without an X server.
#include <gtest/gtest.h>

#include "platform/x11/XPropertyText.h"

namespace kelvora::platform {
namespace {

using namespace std::string_literals;

TEST(XPropertyTextTest, TitleComesFromNetWmNameElseFromWmNameInItsEncoding) {
    struct Case {
        const char* name;
        std::optional<std::string> netWmName;
        std::optional<std::string> wmName;
        LegacyTitleEncoding encoding;
        std::string title;
    };
    const Case cases[] = {
        {"both: _NET_WM_NAME wins", "caf\xC3\xA9"s, "other"s, LegacyTitleEncoding::Latin1, "caf\xC3\xA9"},
        {"an empty _NET_WM_NAME still wins", ""s, "other"s, LegacyTitleEncoding::Latin1, ""},
        {"WM_NAME as UTF8_STRING", std::nullopt, "\xE2\x82\xAC"s, LegacyTitleEncoding::Utf8, "\xE2\x82\xAC"},
        {"WM_NAME as compound text", std::nullopt, "caf\xE9"s, LegacyTitleEncoding::CompoundText,
         "caf\xC3\xA9"},
        {"WM_NAME as STRING", std::nullopt, "caf\xE9"s, LegacyTitleEncoding::Latin1, "caf\xC3\xA9"},
        {"neither", std::nullopt, std::nullopt, LegacyTitleEncoding::Utf8, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowTitle(c.netWmName, c.wmName, c.encoding), c.title) << c.name;
    }
}

TEST(XPropertyTextTest, ClassIsTheSecondPartOfWmClass) {
    EXPECT_EQ(wmClassName("xterm\0XTerm\0"s), "XTerm");
    EXPECT_EQ(wmClassName("navigator\0Firefox"s), "Firefox") << "without the closing zero";
    EXPECT_EQ(wmClassName("a\0Caf\xE9\0extra\0"s), "Caf\xC3\xA9") << "Latin-1, up to the next zero";
    EXPECT_EQ(wmClassName("only-instance"s), "") << "no separator";
    EXPECT_EQ(wmClassName("\0\0"s), "");
    EXPECT_EQ(wmClassName(""s), "");
}

}  // namespace
}  // namespace kelvora::platform
