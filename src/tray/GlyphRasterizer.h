#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/Result.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace kelvora::tray {

/// One glyph of a laid-out text.
struct PlacedGlyph {
    unsigned index;   ///< the font's glyph index (0: its missing-glyph shape)
    double penX;      ///< from the text origin, in pixels
    bool hasOutline;  ///< false for blanks: nothing is drawn
};

struct TextLayout {
    std::vector<PlacedGlyph> glyphs;
    double advance = 0.0;  ///< sum of advances and kerning, in pixels
};

/// Where one drawn glyph put ink on the canvas: which glyph at which exact place (26.6 pixels), and
/// the canvas columns its coverage mask spans.
struct Ink {
    unsigned index;
    long x;
    int left;   ///< first column
    int right;  ///< last column
    bool samePlaceAndGlyph(const Ink& o) const { return index == o.index && x == o.x; }
};

/// One TrueType face (FreeType), scaled so that its ascent-to-descent height is a given number of
/// pixels: lays texts out with horizontal advances and kerning, and draws them anti-aliased onto an
/// RGBA canvas. Move-only; not thread-safe (a FreeType face is single-threaded).
class GlyphRasterizer {
public:
    /// Opens `font` (copied) for lines `pixelHeight` pixels high; the typographic ascender and
    /// descender define that height when the font has them. Fails with "Error constructing Font".
    static common::Result<GlyphRasterizer> open(std::span<const std::uint8_t> font, double pixelHeight);

    GlyphRasterizer(GlyphRasterizer&&) noexcept;
    GlyphRasterizer& operator=(GlyphRasterizer&&) = delete;
    ~GlyphRasterizer();

    /// The ascent in pixels.
    double ascent() const { return m_ascent; }

    /// Lays `text` out. Fails with "Tray icon text is too long" once the advance passes `maxWidth`,
    /// or with "Error constructing Font" when a glyph cannot be loaded.
    common::Result<TextLayout> layout(const std::u32string& text, double maxWidth) const;

    /// Draws `layout` in `colour` over `canvas` (RGBA, `canvasWidth` x `canvasHeight`, rows from the
    /// top) with the text origin at column `originX` and the baseline at row `baselineY`; ink outside
    /// the canvas is clipped. `ink` receives one entry per drawn glyph.
    common::Result<void> draw(const TextLayout& layout, std::vector<std::uint8_t>& canvas, int canvasWidth,
                              int canvasHeight, double originX, double baselineY,
                              const std::array<std::uint8_t, 4>& colour, std::vector<Ink>& ink) const;

private:
    struct LibraryDone {
        void operator()(FT_LibraryRec_* library) const;
    };
    struct FaceDone {
        void operator()(FT_FaceRec_* face) const;
    };
    GlyphRasterizer() = default;

    // The face reads from m_fontData and is closed before the library (members die in reverse order).
    std::vector<std::uint8_t> m_fontData;
    std::unique_ptr<FT_LibraryRec_, LibraryDone> m_library;
    std::unique_ptr<FT_FaceRec_, FaceDone> m_face;
    double m_unitsToPixels = 0.0;  ///< font units to pixels
    double m_ascent = 0.0;
};

}  // namespace kelvora::tray
