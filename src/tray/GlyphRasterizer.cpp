/*
 * Loads one scalable font face from memory through FreeType and turns text into anti-aliased
 * coverage blended onto an RGBA canvas. open fixes one scale factor from font units to pixels, and
 * both layout and draw apply it to glyphs loaded unscaled. layout places glyphs with pen positions
 * and kerning. draw reloads each outlined glyph, moves its outline to its place on the canvas in
 * 26.6 fixed point, renders a grey mask and blends it in. draw records for each drawn glyph where
 * it landed, so that a caller can compare two renders.
 */
#include "tray/GlyphRasterizer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace kelvora::tray {
namespace {

// These strings are the error messages callers receive, and they match the messages named in the
// header.
const std::string kFontError = "Error constructing Font";
const std::string kTooLongError = "Tray icon text is too long";

// Divides a 26.6 value by 64, rounding towards negative infinity: 65 gives 1, -1 gives -1 and -65
// gives -2. ceilDiv64 builds on it, so ceilDiv64(65) is 2.
FT_Pos floorDiv64(FT_Pos v) {
    return v >= 0 ? v / 64 : -((-v + 63) / 64);
}
FT_Pos ceilDiv64(FT_Pos v) {
    return -floorDiv64(-v);
}

}  // namespace

void GlyphRasterizer::LibraryDone::operator()(FT_LibraryRec_* library) const {
    FT_Done_FreeType(library);
}
void GlyphRasterizer::FaceDone::operator()(FT_FaceRec_* face) const {
    FT_Done_Face(face);
}

GlyphRasterizer::GlyphRasterizer(GlyphRasterizer&&) noexcept = default;
GlyphRasterizer::~GlyphRasterizer() = default;

common::Result<GlyphRasterizer> GlyphRasterizer::open(std::span<const std::uint8_t> font,
                                                      double pixelHeight) {
    // The font bytes are copied into the object first, because a memory face reads its buffer in
    // place for as long as it is open.
    GlyphRasterizer g;
    g.m_fontData.assign(font.begin(), font.end());
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return common::Error{kFontError};
    }
    g.m_library.reset(library);
    FT_Face face = nullptr;
    // An empty font is rejected without calling FreeType.
    if (g.m_fontData.empty() ||
        FT_New_Memory_Face(g.m_library.get(), g.m_fontData.data(), static_cast<FT_Long>(g.m_fontData.size()),
                           0, &face) != 0) {
        return common::Error{kFontError};
    }
    g.m_face.reset(face);
    // Bitmap-only faces are refused because layout and draw rely on outlines loaded in font units.
    if (!FT_IS_SCALABLE(face)) {
        return common::Error{kFontError};
    }
    double ascender = face->ascender;
    double descender = face->descender;
    // The OS/2 typographic ascender and descender are preferred, but only when their difference is
    // positive.
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF && os2->sTypoAscender - os2->sTypoDescender > 0) {
        ascender = os2->sTypoAscender;
        descender = os2->sTypoDescender;
    }
    if (ascender - descender <= 0.0) {
        return common::Error{kFontError};
    }
    // For example, an ascender of 1900 and a descender of -500 at 128 pixels give 128 / 2400,
    // about 0.0533 pixels per unit, and an ascent of about 101.3 pixels.
    g.m_unitsToPixels = pixelHeight / (ascender - descender);
    g.m_ascent = ascender * g.m_unitsToPixels;
    return g;
}

// A glyph's penX is the advance before its own advance is added, after any kerning with the
// previous outlined glyph. Blanks are skipped as kerning partners, so a pair can kern across a
// space. The width check comes after each advance, so a text that ends exactly at maxWidth is
// accepted.
common::Result<TextLayout> GlyphRasterizer::layout(const std::u32string& text, double maxWidth) const {
    TextLayout out;
    out.glyphs.reserve(text.size());
    const bool kerning = FT_HAS_KERNING(m_face.get());
    std::optional<FT_UInt> lastOutlined;
    for (char32_t ch : text) {
        const FT_UInt index = FT_Get_Char_Index(m_face.get(), ch);  // 0, the missing glyph, when absent
        // With FT_LOAD_NO_SCALE the metrics are in font units, which is why every advance and
        // kerning value is multiplied by m_unitsToPixels.
        if (FT_Load_Glyph(m_face.get(), index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) {
            return common::Error{kFontError};
        }
        const FT_GlyphSlot slot = m_face->glyph;
        const bool hasOutline = slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_contours > 0;
        if (hasOutline) {
            FT_Vector kern{0, 0};
            if (kerning && lastOutlined &&
                FT_Get_Kerning(m_face.get(), *lastOutlined, index, FT_KERNING_UNSCALED, &kern) == 0) {
                out.advance += static_cast<double>(kern.x) * m_unitsToPixels;
            }
            lastOutlined = index;
        }
        out.glyphs.push_back({index, out.advance, hasOutline});
        out.advance += static_cast<double>(slot->metrics.horiAdvance) * m_unitsToPixels;
        if (out.advance > maxWidth) {
            return common::Error{kTooLongError};
        }
    }
    return out;
}

// The matrix is 16.16 fixed point and maps font units to 26.6 pixels. At 0.0533 pixels per unit,
// scale is about 0.0533 * 64 * 65536, roughly 223,700.
common::Result<void> GlyphRasterizer::draw(const TextLayout& layout, std::vector<std::uint8_t>& canvas,
                                           int canvasWidth, int canvasHeight, double originX,
                                           double baselineY, const std::array<std::uint8_t, 4>& colour,
                                           std::vector<Ink>& ink) const {
    // FreeType's y axis points up: a canvas point (x, y) is (x, -y) in outline space.
    const auto scale = static_cast<FT_Fixed>(std::lround(m_unitsToPixels * 64.0 * 65536.0));
    const FT_Matrix toPixels{scale, 0, 0, scale};
    std::vector<unsigned char> mask;
    // Each outlined glyph adds one Ink entry, including glyphs whose box turns out empty, so the
    // entry count follows the number of outlined glyphs.
    ink.clear();

    for (const PlacedGlyph& glyph : layout.glyphs) {
        if (!glyph.hasOutline) {
            continue;
        }
        // The glyph is loaded again because the slot holds one glyph at a time and the transforms
        // below change its outline in place.
        if (FT_Load_Glyph(m_face.get(), glyph.index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) {
            return common::Error{kFontError};
        }
        FT_Outline* outline = &m_face->glyph->outline;
        // Font units to 26.6 pixels, then to the glyph's exact (sub-pixel) place on the canvas.
        const FT_Pos penX = std::lround((originX + glyph.penX) * 64.0);
        FT_Outline_Transform(outline, &toPixels);
        FT_Outline_Translate(outline, penX, std::lround(-baselineY * 64.0));
        FT_BBox box;
        FT_Outline_Get_CBox(outline, &box);
        // The control box is widened to whole pixels so that the mask covers every partly inked
        // pixel.
        const FT_Pos left = floorDiv64(box.xMin);
        const FT_Pos bottom = floorDiv64(box.yMin);
        const FT_Pos top = ceilDiv64(box.yMax);
        const auto width = static_cast<int>(ceilDiv64(box.xMax) - left);
        const auto rows = static_cast<int>(top - bottom);
        // The recorded columns are clamped to the canvas. For example, left -3 and width 10 on a
        // wide canvas give first 0 and last 6.
        const int first = std::clamp(static_cast<int>(left), 0, canvasWidth - 1);
        ink.push_back({glyph.index, penX, first,
                       std::clamp(static_cast<int>(left) + width - 1, first, canvasWidth - 1)});
        if (width <= 0 || rows <= 0) {
            continue;
        }
        // Moves the box's lower left corner to the bitmap origin, so the mask holds exactly the
        // glyph's box.
        FT_Outline_Translate(outline, -left * 64, -bottom * 64);
        mask.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows), 0);
        FT_Bitmap bitmap{};
        bitmap.rows = static_cast<unsigned>(rows);
        bitmap.width = static_cast<unsigned>(width);
        bitmap.pitch = width;
        bitmap.buffer = mask.data();
        bitmap.num_grays = 256;
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        // Anti-aliased area coverage, 0 (outside) to 255 (covered).
        if (FT_Outline_Get_Bitmap(m_library.get(), outline, &bitmap) != 0) {
            return common::Error{kFontError};
        }
        // Mask row 0 lies just below outline height `top`, i.e. on canvas row -top.
        for (int r = 0; r < rows; ++r) {
            // For example, a top of -10 puts mask row 0 on canvas row 10, and rows above the
            // canvas are skipped.
            const auto y = static_cast<int>(r - top);
            if (y < 0 || y >= canvasHeight) {
                continue;
            }
            for (int c = 0; c < width; ++c) {
                const auto x = static_cast<int>(left + c);
                const unsigned char coverage = mask[static_cast<std::size_t>(r * width + c)];
                if (coverage == 0 || x < 0 || x >= canvasWidth) {
                    continue;
                }
                const float k = static_cast<float>(coverage) / 255.0F;
                std::uint8_t* px = &canvas[static_cast<std::size_t>((y * canvasWidth + x) * 4)];
                for (int ch = 0; ch < 4; ++ch) {
                    // (1 - k) * canvas + k * text, written so that a channel where both are equal (the
                    // alpha of text on the opaque plate) keeps its value exactly instead of rounding
                    // down to 254.
                    const auto under = static_cast<float>(px[ch]);
                    const float v =
                        under + k * (static_cast<float>(colour[static_cast<std::size_t>(ch)]) - under);
                    // The result is clamped, then truncated. For example, white under 10 at half
                    // coverage gives 255 + 0.5 * (10 - 255) = 132.5, which is stored as 132.
                    px[ch] = v >= 255.0F ? 255 : v <= 0.0F ? 0 : static_cast<std::uint8_t>(v);
                }
            }
        }
    }
    return common::success();
}

}  // namespace kelvora::tray
