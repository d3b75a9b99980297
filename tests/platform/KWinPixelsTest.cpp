// KWin's raw screenshot frames (QImage bytes) to RGBA.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/kde/KWinScreenCapturer.h"

namespace kelvora::platform {
namespace {

TEST(KWinPixelsTest, QtFormatsBecomeOpaqueRgbaWithoutTheRowPadding) {
    struct Case {
        const char* what;
        std::uint32_t format;
        std::vector<std::uint8_t> pixel;  // one pixel of the colour 0x11 0x22 0x33 as KWin sends it
    };
    const std::vector<Case> cases = {
        {"RGB32 (0xffRRGGBB, little-endian)", 4, {0x33, 0x22, 0x11, 0xff}},
        {"ARGB32", 5, {0x33, 0x22, 0x11, 0xff}},
        {"ARGB32 premultiplied, alpha not opaque", 6, {0x33, 0x22, 0x11, 0x80}},
        {"RGBX8888", 16, {0x11, 0x22, 0x33, 0xff}},
        {"RGBA8888", 17, {0x11, 0x22, 0x33, 0xff}},
        {"RGBA8888 premultiplied", 18, {0x11, 0x22, 0x33, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 2x2 pixels, rows of 12 bytes: 4 bytes of padding each.
        std::vector<std::uint8_t> data;
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
                data.insert(data.end(), c.pixel.begin(), c.pixel.end());
            }
            data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef});
        }
        auto image = kwin::toRgba({2, 2, 12, c.format}, data.data(), data.size());
        ASSERT_TRUE(image) << image.message();
        EXPECT_EQ(image->width, 2);
        EXPECT_EQ(image->height, 2);
        EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xff, 0x11, 0x22, 0x33, 0xff,
                                                            0x11, 0x22, 0x33, 0xff, 0x11, 0x22, 0x33, 0xff}));
    }
}

TEST(KWinPixelsTest, UnreadableFramesAreErrorsNotImages) {
    const std::vector<std::uint8_t> data(64, 0);
    struct Case {
        const char* what;
        kwin::RawFrame frame;
        std::size_t size;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"RGB888 (24 bits a pixel)", {2, 2, 8, 13}, 64, "pixel format this program cannot read (13)"},
        {"no pixels", {0, 2, 8, 5}, 64, "empty or malformed"},
        {"rows shorter than the width", {4, 2, 8, 5}, 64, "empty or malformed"},
        {"fewer bytes than the rows", {2, 4, 16, 5}, 48, "empty or malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = kwin::toRgba(c.frame, data.data(), c.size);
        ASSERT_FALSE(image);
        EXPECT_NE(image.message().find(c.error), std::string::npos) << image.message();
    }
}

}  // namespace
}  // namespace kelvora::platform
