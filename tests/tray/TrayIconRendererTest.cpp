#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tray/TrayIconRenderer.h"

namespace kelvora::tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel at(const ports::RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
}

bool inCornerSquare(const ports::RgbaImage& image, int x, int y) {
    return (x < 4 || x >= image.width - 4) && (y < 4 || y >= image.height - 4);
}

/// Counts pixels in columns [x0, x1) whose colour is darker than `below` on every channel.
int darkPixels(const ports::RgbaImage& image, int x0, int x1, int below = 128) {
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = x0; x < x1; ++x) {
            const Pixel p = at(image, x, y);
            count += (p[0] < below && p[1] < below && p[2] < below && p[3] == 255) ? 1 : 0;
        }
    }
    return count;
}

/// Counts pixels in the box [x0, x1) x [y0, y1) lighter than 200 on every channel.
int brightPixels(const ports::RgbaImage& image, int x0, int x1, int y0, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const Pixel p = at(image, x, y);
            count += (p[0] > 200 && p[1] > 200 && p[2] > 200) ? 1 : 0;
        }
    }
    return count;
}

bool allWhite(const ports::RgbaImage& image, int x0, int x1) {
    for (int y = 0; y < image.height; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!inCornerSquare(image, x, y) && at(image, x, y) != Pixel{255, 255, 255, 255}) {
                return false;
            }
        }
    }
    return true;
}

class TrayIconRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto created = TrayIconRenderer::create();
        ASSERT_TRUE(created) << created.message();
        s_renderer = std::make_unique<TrayIconRenderer>(std::move(created).value());
    }
    static void TearDownTestSuite() { s_renderer.reset(); }

    static ports::RgbaImage render(std::string_view text) {
        auto image = s_renderer->generate_tray_icon(text);
        EXPECT_TRUE(image) << image.message();
        return image ? std::move(image).value() : ports::RgbaImage{};
    }

    // One renderer for the suite, as the application keeps one for its lifetime.
    static inline std::unique_ptr<TrayIconRenderer> s_renderer;
};

TEST_F(TrayIconRendererTest, SizeFollowsTextAdvances) {
    struct Case {
        std::string text;
        int width;
    };
    // Digits advance 1150 font units, ':' 496, '-' 565, the missing glyph 908; 128 px is 2701 units.
    const std::vector<Case> cases{
        {"--:--:--", 140},
        {"00:00:00", 182},
        {"23:59:59", 182},
        {"", 88},
        {"0", 88 + (1 + 55) / 4},              // 54.50 -> 1 + 55 = 56 -> canvas 408
        {"\xE4\xB8\xAD", 88 + (1 + 44) / 4},   // a character Roboto lacks: 43.03 -> 45 -> canvas 397
        {"0\xE4\xB8\xAD", 88 + (1 + 98) / 4},  // 97.53 -> 99 -> canvas 451
    };
    for (const Case& c : cases) {
        const ports::RgbaImage image = render(c.text);
        EXPECT_EQ(image.width, c.width) << c.text;
        EXPECT_EQ(image.height, 40) << c.text;
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * 40 * 4) << c.text;
    }
}

TEST_F(TrayIconRendererTest, OnlyTheCornersAreTransparent) {
    for (const char* text : {"--:--:--", "00:12:34", ""}) {
        const ports::RgbaImage image = render(text);
        ASSERT_EQ(image.height, 40);
        const int w = image.width;
        for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, 39}, {w - 1, 39}}) {
            EXPECT_EQ(at(image, x, y)[3], 0) << text << " at " << x << "," << y;
        }
        // Pixel centres on the 4-pixel circle's edge are partly transparent; inside it, opaque.
        const std::uint8_t edge = at(image, 2, 0)[3];
        EXPECT_GT(edge, 0) << text;
        EXPECT_LT(edge, 255) << text;
        EXPECT_EQ(at(image, 3, 3)[3], 255) << text;
        EXPECT_EQ(at(image, 4, 4)[3], 255) << text;
        EXPECT_EQ(at(image, w - 5, 35)[3], 255) << text;
        // Every pixel outside the four corner squares is opaque.
        int translucent = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < w; ++x) {
                translucent += (!inCornerSquare(image, x, y) && at(image, x, y)[3] != 255) ? 1 : 0;
            }
        }
        EXPECT_EQ(translucent, 0) << text;
    }
}

TEST_F(TrayIconRendererTest, DrawsBadgeAtLeftAndTextAfterIt) {
    ASSERT_TRUE(s_renderer->hasBadge());
    const ports::RgbaImage image = render("00:12:34");
    ASSERT_EQ(image.width, 182);
    // Badge: 40 x 40 at the left, dark with a white double chevron in its middle.
    EXPECT_GT(darkPixels(image, 0, 40, 40), 600);
    EXPECT_GT(brightPixels(image, 8, 32, 8, 32), 40);
    // The gap after the badge and the margin after the text stay white, apart from the resampling
    // kernel's three-pixel reach next to the badge and the glyphs.
    EXPECT_TRUE(allWhite(image, 43, 61));
    EXPECT_TRUE(allWhite(image, image.width - 22, image.width));
    // Text: dark glyph pixels in the text area, in the text colour where fully covered.
    EXPECT_GT(darkPixels(image, 64, image.width - 24), 150);
    int textColour = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 64; x < image.width - 24; ++x) {
            const Pixel p = at(image, x, y);
            textColour += (p[0] <= 14 && p[0] == p[1] && p[1] == p[2]) ? 1 : 0;
        }
    }
    EXPECT_GT(textColour, 20);
    // The text is vertically inside the plate: the top and bottom rows of the text area are white.
    for (int x = 64; x < image.width - 24; ++x) {
        EXPECT_EQ(at(image, x, 2), (Pixel{255, 255, 255, 255})) << x;
        EXPECT_EQ(at(image, x, 37), (Pixel{255, 255, 255, 255})) << x;
    }
}

TEST_F(TrayIconRendererTest, EmptyTextDrawsOnlyTheBadge) {
    const ports::RgbaImage image = render("");
    ASSERT_EQ(image.width, 88);
    EXPECT_TRUE(allWhite(image, 43, 88));
    EXPECT_GT(darkPixels(image, 0, 40, 40), 600);
}

TEST_F(TrayIconRendererTest, DifferentTimesDrawDifferentPixels) {
    EXPECT_NE(render("00:12:34").pixels, render("00:12:35").pixels);
    EXPECT_NE(render("--:--:--").pixels, render("00:00:00").pixels);
}

TEST_F(TrayIconRendererTest, RemembersOnlyTheLastTextAndMatchesAFreshRenderer) {
    auto fresh = TrayIconRenderer::create();
    ASSERT_TRUE(fresh) << fresh.message();
    auto expected = fresh->generate_tray_icon("00:12:34");
    ASSERT_TRUE(expected);

    const ports::RgbaImage first = render("00:12:34");
    const ports::RgbaImage again = render("00:12:34");  // from the cache
    const ports::RgbaImage other = render("00:12:35");
    const ports::RgbaImage back = render("00:12:34");  // drawn anew
    for (const ports::RgbaImage* image : {&first, &again, &back}) {
        EXPECT_EQ(image->width, expected->width);
        EXPECT_EQ(image->pixels, expected->pixels);
    }
    EXPECT_NE(other.pixels, first.pixels);
}

TEST_F(TrayIconRendererTest, ReusedReductionDrawsExactlyWhatAFreshRendererDraws) {
    // One renderer through a run of texts against a new renderer per text. The long-lived one
    // rebuilds its reduction when the width changes and otherwise recomputes only the columns around
    // the characters that changed: one digit, several, all of them, none (two characters drawn as
    // the same missing glyph), at either end.
    const std::vector<std::string> texts{"00:00:00",     "00:00:01",     "00:09:59", "00:10:00",  "19:59:59",
                                         "20:00:00",     "--:--:--",     "",         "123:45:06", "00:00:02",
                                         "\xE4\xB8\xAD", "\xE4\xB8\xAE", "--:--:--", "00:00:03",  "10:00:03"};
    for (const std::string& text : texts) {
        auto fresh = TrayIconRenderer::create();
        ASSERT_TRUE(fresh) << fresh.message();
        auto expected = fresh->generate_tray_icon(text);
        ASSERT_TRUE(expected) << expected.message();
        const ports::RgbaImage image = render(text);
        EXPECT_EQ(image.width, expected->width) << text;
        EXPECT_EQ(image.pixels, expected->pixels) << text;
    }
}

TEST_F(TrayIconRendererTest, CallsFromSeveralThreadsGiveTheSameImages) {
    const std::array<std::string, 2> texts{"00:00:07", "00:00:08"};
    std::array<std::vector<std::uint8_t>, 2> expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected[i] = render(texts[i]).pixels;
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < 10; ++n) {
                const std::size_t which = (t + n) % texts.size();
                auto image = s_renderer->generate_tray_icon(texts[which]);
                mismatches += (!image || image->pixels != expected[which]) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(TrayIconRendererTest, MissingAndMalformedCharactersAreDrawnWithoutFailing) {
    // U+4E2D and U+1F600 are not in Roboto; the rest are malformed UTF-8.
    const std::vector<std::string> texts{"\xE4\xB8\xAD", "12:\xF0\x9F\x98\x80",  "\xFF\xFE",    "\xC3",
                                         "\xE4\xB8",     std::string("a\0b", 3), "\xED\xA0\x80"};
    for (const std::string& text : texts) {
        auto image = s_renderer->generate_tray_icon(text);
        ASSERT_TRUE(image) << image.message();
        EXPECT_EQ(image->height, 40);
        EXPECT_GT(image->width, 88);
    }
    // The missing-glyph shape is drawn, not left blank.
    const ports::RgbaImage missing = render("\xE4\xB8\xAD");
    EXPECT_GT(darkPixels(missing, 64, missing.width - 24), 20);
}

TEST_F(TrayIconRendererTest, RefusesATextTooWideToDraw) {
    auto image = s_renderer->generate_tray_icon(std::string(1000, '0'));
    EXPECT_FALSE(image);
    // The renderer is still usable afterwards.
    EXPECT_TRUE(s_renderer->generate_tray_icon("00:00:01"));
}

TEST(TrayIconRendererAssetsTest, UnreadableFontFails) {
    const std::vector<std::uint8_t> garbage(1000, 0x42);
    for (std::span<const std::uint8_t> font :
         {std::span<const std::uint8_t>{}, std::span<const std::uint8_t>(garbage)}) {
        auto renderer = TrayIconRenderer::create({font, embeddedTrayIconAssets().badgePng});
        ASSERT_FALSE(renderer);
        EXPECT_EQ(renderer.message(), "Error constructing Font");
    }
}

TEST(TrayIconRendererAssetsTest, UndecodableBadgeIsLeftOut) {
    const std::vector<std::uint8_t> garbage{0x89, 'P', 'N', 'G', 1, 2, 3};
    auto renderer = TrayIconRenderer::create({embeddedTrayIconAssets().font, garbage});
    ASSERT_TRUE(renderer) << renderer.message();
    EXPECT_FALSE(renderer->hasBadge());
    auto image = renderer->generate_tray_icon("00:12:34");
    ASSERT_TRUE(image) << image.message();
    EXPECT_EQ(image->width, 182);
    EXPECT_TRUE(allWhite(*image, 0, 61));
    EXPECT_GT(darkPixels(*image, 64, image->width - 24), 150);
}

TEST(TrayIconRendererAssetsTest, FlatBadgeStaysFlatWhenEnlarged) {
    // A uniform opaque badge must come out uniform: the enlargement's weights sum to one everywhere,
    // edges included.
    const Pixel colour{200, 100, 50, 255};
    ports::RgbaImage badge{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i) {
        badge.pixels.insert(badge.pixels.end(), colour.begin(), colour.end());
    }
    auto png = encodePng(badge);
    ASSERT_TRUE(png) << png.message();
    auto renderer = TrayIconRenderer::create({embeddedTrayIconAssets().font, *png});
    ASSERT_TRUE(renderer) << renderer.message();
    ASSERT_TRUE(renderer->hasBadge());
    auto image = renderer->generate_tray_icon("");
    ASSERT_TRUE(image) << image.message();
    // Away from the corners and from the kernel's reach across the badge's right edge.
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 37; ++x) {
            if (!inCornerSquare(*image, x, y)) {
                EXPECT_EQ(at(*image, x, y), colour) << x << "," << y;
            }
        }
    }
}

TEST(TrayIconRendererPngTest, RendersPngBytes) {
    auto png = renderIconPng("00:12:34");
    ASSERT_TRUE(png) << png.message();
    const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GT(png->size(), signature.size());
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
}

}  // namespace
}  // namespace kelvora::tray
