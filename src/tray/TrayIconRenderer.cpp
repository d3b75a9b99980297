#include "tray/TrayIconRenderer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/Log.h"
#include "tray/EmbeddedAssets.h"
#include "tray/VipsSupport.h"

namespace kelvora::tray {
namespace {

// Drawing happens at four times the final size; all these are at drawing scale.
constexpr int kScale = 4;
constexpr int kCanvasHeight = 160;
constexpr int kFinalHeight = kCanvasHeight / kScale;
constexpr int kBadgeSize = 160;
constexpr int kTextOriginX = 256;               // a 96-pixel gap after the badge
constexpr int kFixedWidth = kTextOriginX + 96;  // plus a 96-pixel margin after the text
constexpr double kFontPixelHeight = 128.0;      // ascent-to-descent height of the font
constexpr int kMaxTextWidth = 32'768;
constexpr int kCornerRadius = 4;  // of the final image
constexpr std::uint8_t kTextColour[4] = {10, 10, 10, 255};

const std::string kFontError = "Error constructing Font";
const std::string kTooLongError = "Tray icon text is too long";

struct FreeTypeDone {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDone {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryPtr = std::unique_ptr<FT_LibraryRec_, FreeTypeDone>;
using FacePtr = std::unique_ptr<FT_FaceRec_, FaceDone>;

constexpr char32_t kReplacement = 0xFFFD;

/// Decodes UTF-8. A byte that does not start a well-formed sequence (stray continuation byte, overlong
/// form, surrogate, beyond U+10FFFF, truncated) becomes one U+FFFD and decoding resumes after it.
std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1FU;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0FU;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07U;
            minimum = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        bool valid = i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3FU);
        }
        if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

FT_Pos floorDiv64(FT_Pos v) {
    return v >= 0 ? v / 64 : -((-v + 63) / 64);
}
FT_Pos ceilDiv64(FT_Pos v) {
    return -floorDiv64(-v);
}

/// One glyph of a laid-out text.
struct PlacedGlyph {
    FT_UInt index;
    double penX;  ///< from the text origin, at drawing scale
    bool hasOutline;
};

struct Layout {
    std::vector<PlacedGlyph> glyphs;
    double advance = 0.0;  ///< sum of advances and kerning, at drawing scale
};

/// Where one drawn glyph put ink on the canvas: which glyph at which exact place (26.6 pixels), and
/// the canvas columns its coverage mask spans.
struct Ink {
    FT_UInt index;
    FT_Pos x;
    int left;   ///< first column
    int right;  ///< last column
    bool samePlaceAndGlyph(const Ink& o) const { return index == o.index && x == o.x; }
};

/// The first and last canvas column (inclusive) that can differ between a canvas drawn with `before`
/// and one drawn with `now` (the same ground, so only glyphs that changed count): empty when the
/// glyphs are the same, the whole `width` when their number differs.
std::optional<std::pair<int, int>> changedColumns(const std::vector<Ink>& before, const std::vector<Ink>& now,
                                                  int width) {
    if (before.size() != now.size()) {
        return std::pair{0, width - 1};
    }
    std::optional<std::pair<int, int>> span;
    auto add = [&span](const Ink& ink) {
        span = span ? std::pair{std::min(span->first, ink.left), std::max(span->second, ink.right)}
                    : std::pair{ink.left, ink.right};
    };
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!before[i].samePlaceAndGlyph(now[i])) {
            add(before[i]);
            add(now[i]);
        }
    }
    return span;
}

/// Rounds the four corners of a finished image in place; only the corner squares change.
void roundCorners(ports::RgbaImage& image) {
    const int w = image.width;
    const int h = image.height;
    const double r = kCornerRadius;
    struct Corner {
        int x0, y0;
        double cx, cy;
    };
    const Corner corners[] = {{0, 0, r, r},
                              {w - kCornerRadius, 0, w - r, r},
                              {0, h - kCornerRadius, r, h - r},
                              {w - kCornerRadius, h - kCornerRadius, w - r, h - r}};
    for (const Corner& c : corners) {
        for (int y = std::max(c.y0, 0); y < std::min(c.y0 + kCornerRadius, h); ++y) {
            for (int x = std::max(c.x0, 0); x < std::min(c.x0 + kCornerRadius, w); ++x) {
                const double dx = x + 0.5 - c.cx;
                const double dy = y + 0.5 - c.cy;
                const double d2 = dx * dx + dy * dy;
                std::uint8_t* px = &image.pixels[static_cast<std::size_t>((y * w + x) * 4)];
                if (d2 > (r + 1.0) * (r + 1.0)) {
                    std::memset(px, 0, 4);
                    continue;
                }
                // A one-pixel ramp centred on the circle smooths the edge.
                const double f = std::clamp(r + 0.5 - std::sqrt(d2), 0.0, 1.0);
                if (f < 1.0) {
                    px[3] = static_cast<std::uint8_t>(std::min(255.0, std::floor(f * px[3])));
                }
            }
        }
    }
}

}  // namespace

struct TrayIconRenderer::Impl {
    // The face reads from m_fontData and is closed before the library (members die in reverse order).
    std::vector<std::uint8_t> m_fontData;
    LibraryPtr m_library;
    FacePtr m_face;
    double m_unitsToPixels = 0.0;  ///< font units to drawing-scale pixels
    double m_ascent = 0.0;         ///< at drawing scale
    int m_originY = 0;

    /// The badge laid on the white ground, kBadgeSize square, RGBA; empty when the badge is left out.
    std::vector<std::uint8_t> m_badgeTile;

    /// The final reduction, built for one canvas width and run again for every text of that width:
    /// building it (kernel masks, compiled vector code) costs more than running it. The source image
    /// reads `canvas` in place; each render redraws the canvas, invalidates the source and computes
    /// only the output columns that the changed canvas columns reach (a new second changes one digit).
    struct Reduction {
        int canvasWidth = 0;
        std::vector<std::uint8_t> canvas;
        vipsops::ImagePtr source;   // reads `canvas`; destroyed before it
        vipsops::ImagePtr reduced;  // built on `source`
        /// The glyphs and the reduced pixels (before the corners are rounded) of the last render;
        /// lastReduced is empty until the first one.
        std::vector<Ink> lastInk;
        std::vector<std::uint8_t> lastReduced;
    };

    mutable std::mutex m_mutex;  // guards the face (FreeType faces are single-threaded) and the caches
    mutable std::optional<std::string> m_lastText;
    mutable ports::RgbaImage m_lastImage;
    mutable std::unique_ptr<Reduction> m_reduction;

    common::Result<void> openFont(std::span<const std::uint8_t> font);
    common::Result<void> prepareBadge(std::span<const std::uint8_t> png);
    common::Result<Layout> layout(const std::u32string& text) const;
    common::Result<void> drawText(const Layout& layout, std::vector<std::uint8_t>& canvas,
                                  std::vector<Ink>& ink, int canvasWidth) const;
    common::Result<ports::RgbaImage> render(std::string_view text) const;
    common::Result<Reduction*> reductionFor(int canvasWidth) const;
};

common::Result<void> TrayIconRenderer::Impl::openFont(std::span<const std::uint8_t> font) {
    m_fontData.assign(font.begin(), font.end());
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return common::Error{kFontError};
    }
    m_library.reset(library);
    FT_Face face = nullptr;
    if (m_fontData.empty() || FT_New_Memory_Face(m_library.get(), m_fontData.data(),
                                                 static_cast<FT_Long>(m_fontData.size()), 0, &face) != 0) {
        return common::Error{kFontError};
    }
    m_face.reset(face);
    if (!FT_IS_SCALABLE(face)) {
        return common::Error{kFontError};
    }
    // The typographic ascender and descender define the 128-pixel line height when the font has them.
    double ascender = face->ascender;
    double descender = face->descender;
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF && os2->sTypoAscender - os2->sTypoDescender > 0) {
        ascender = os2->sTypoAscender;
        descender = os2->sTypoDescender;
    }
    if (ascender - descender <= 0.0) {
        return common::Error{kFontError};
    }
    m_unitsToPixels = kFontPixelHeight / (ascender - descender);
    m_ascent = ascender * m_unitsToPixels;
    m_originY = static_cast<int>(std::floor(kCanvasHeight / 2.0 - m_ascent / 2.0)) - 16;
    return common::success();
}

common::Result<void> TrayIconRenderer::Impl::prepareBadge(std::span<const std::uint8_t> png) {
    auto badge = vipsops::decodePngRgba(png);
    if (!badge) {
        return badge.error();
    }
    VipsImage* decoded = badge->get();
    common::Result<vipsops::ImagePtr> scaled = common::Error{"badge size is not supported"};
    if (decoded->Xsize == decoded->Ysize && decoded->Xsize >= kBadgeSize) {
        scaled = vipsops::reduceLanczos3(decoded, kBadgeSize, kBadgeSize);
    } else if (decoded->Xsize == decoded->Ysize && kBadgeSize % decoded->Xsize == 0 &&
               (kBadgeSize / decoded->Xsize) % 2 == 1) {
        scaled = vipsops::enlargeLanczos3(decoded, kBadgeSize / decoded->Xsize);
    }
    if (!scaled) {
        return scaled.error();
    }
    const std::vector<std::uint8_t> white(static_cast<std::size_t>(kBadgeSize * kBadgeSize * 4), 255);
    auto ground = vipsops::fromRgba(white, kBadgeSize, kBadgeSize);
    if (!ground) {
        return ground.error();
    }
    auto laid = vipsops::compositeOver(ground->get(), scaled->get());
    if (!laid) {
        return laid.error();
    }
    auto bytes = vipsops::toBytes(laid->get());
    if (!bytes) {
        return bytes.error();
    }
    if (bytes->size() != white.size()) {
        return common::Error{"badge has an unexpected layout"};
    }
    m_badgeTile = std::move(bytes).value();
    return common::success();
}

common::Result<Layout> TrayIconRenderer::Impl::layout(const std::u32string& text) const {
    Layout out;
    out.glyphs.reserve(text.size());
    const bool kerning = FT_HAS_KERNING(m_face.get());
    std::optional<FT_UInt> lastOutlined;
    for (char32_t ch : text) {
        const FT_UInt index = FT_Get_Char_Index(m_face.get(), ch);  // 0, the missing glyph, when absent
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
        if (out.advance > kMaxTextWidth) {
            return common::Error{kTooLongError};
        }
    }
    return out;
}

common::Result<void> TrayIconRenderer::Impl::drawText(const Layout& layout, std::vector<std::uint8_t>& canvas,
                                                      std::vector<Ink>& ink, int canvasWidth) const {
    // FreeType's y axis points up: a canvas point (x, y) is (x, -y) in outline space.
    const double baselineY = m_originY + m_ascent;
    const auto scale = static_cast<FT_Fixed>(std::lround(m_unitsToPixels * 64.0 * 65536.0));
    const FT_Matrix toPixels{scale, 0, 0, scale};
    std::vector<unsigned char> mask;
    ink.clear();

    for (const PlacedGlyph& glyph : layout.glyphs) {
        if (!glyph.hasOutline) {
            continue;
        }
        if (FT_Load_Glyph(m_face.get(), glyph.index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) {
            return common::Error{kFontError};
        }
        FT_Outline* outline = &m_face->glyph->outline;
        // Font units to 26.6 pixels, then to the glyph's exact (sub-pixel) place on the canvas.
        const FT_Pos penX = std::lround((kTextOriginX + glyph.penX) * 64.0);
        FT_Outline_Transform(outline, &toPixels);
        FT_Outline_Translate(outline, penX, std::lround(-baselineY * 64.0));
        FT_BBox box;
        FT_Outline_Get_CBox(outline, &box);
        const FT_Pos left = floorDiv64(box.xMin);
        const FT_Pos bottom = floorDiv64(box.yMin);
        const FT_Pos top = ceilDiv64(box.yMax);
        const auto width = static_cast<int>(ceilDiv64(box.xMax) - left);
        const auto rows = static_cast<int>(top - bottom);
        const int first = std::clamp(static_cast<int>(left), 0, canvasWidth - 1);
        ink.push_back({glyph.index, penX, first,
                       std::clamp(static_cast<int>(left) + width - 1, first, canvasWidth - 1)});
        if (width <= 0 || rows <= 0) {
            continue;
        }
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
            const auto y = static_cast<int>(r - top);
            if (y < 0 || y >= kCanvasHeight) {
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
                    const float v = under + k * (static_cast<float>(kTextColour[ch]) - under);
                    px[ch] = v >= 255.0F ? 255 : v <= 0.0F ? 0 : static_cast<std::uint8_t>(v);
                }
            }
        }
    }
    return common::success();
}

common::Result<ports::RgbaImage> TrayIconRenderer::Impl::render(std::string_view text) const {
    const std::u32string chars = decodeUtf8(text);
    auto laidOut = layout(chars);
    if (!laidOut) {
        return laidOut.error();
    }
    const double advance = std::max(laidOut->advance, 0.0);
    const int textWidth = chars.empty() ? 0 : 1 + static_cast<int>(std::ceil(advance));
    const int canvasWidth = kFixedWidth + textWidth;

    auto reduction = reductionFor(canvasWidth);
    if (!reduction) {
        return reduction.error();
    }
    std::vector<std::uint8_t>& canvas = (*reduction)->canvas;
    const auto rowBytes = static_cast<std::size_t>(canvasWidth) * 4U;
    std::fill(canvas.begin(), canvas.end(), std::uint8_t{255});
    if (!m_badgeTile.empty()) {
        constexpr std::size_t tileRow = kBadgeSize * 4;
        for (std::size_t y = 0; y < kBadgeSize; ++y) {
            std::memcpy(&canvas[y * rowBytes], &m_badgeTile[y * tileRow], tileRow);
        }
    }
    std::vector<Ink> ink;
    if (!chars.empty()) {
        auto drawn = drawText(*laidOut, canvas, ink, canvasWidth);
        if (!drawn) {
            return drawn.error();
        }
    }

    Reduction& r = **reduction;
    ports::RgbaImage image;
    image.width = canvasWidth / kScale;
    image.height = kFinalHeight;
    const bool first = r.lastReduced.empty();
    const std::optional<std::pair<int, int>> changed =
        first ? std::pair{0, canvasWidth - 1} : changedColumns(r.lastInk, ink, canvasWidth);
    if (changed) {
        vipsops::invalidate(r.source.get());
        if (first) {
            r.lastReduced.assign(static_cast<std::size_t>(image.width) * kFinalHeight * 4U, 0);
        }
        // Lanczos-3 at a quarter of the size: a canvas column reaches output columns within 12 / 4
        // on either side (13.5 / 4 with the pixel centres); the margin is generous.
        constexpr int kReach = 6;
        const int left = first ? 0 : std::max(changed->first / kScale - kReach, 0);
        const int right = first ? image.width : std::min(changed->second / kScale + 1 + kReach, image.width);
        if (auto computed = vipsops::computeColumns(r.reduced.get(), left, right - left, r.lastReduced);
            !computed) {
            r.lastReduced.clear();  // the next render starts over
            return computed.error();
        }
        r.lastInk = std::move(ink);
    }
    image.pixels = r.lastReduced;
    roundCorners(image);
    return image;
}

common::Result<TrayIconRenderer::Impl::Reduction*> TrayIconRenderer::Impl::reductionFor(
    int canvasWidth) const {
    if (m_reduction && m_reduction->canvasWidth == canvasWidth) {
        return m_reduction.get();
    }
    m_reduction.reset();
    auto built = std::make_unique<Reduction>();
    built->canvasWidth = canvasWidth;
    built->canvas.assign(static_cast<std::size_t>(canvasWidth) * 4U * kCanvasHeight, 255);
    auto source = vipsops::wrapRgba(built->canvas, canvasWidth, kCanvasHeight);
    if (!source) {
        return source.error();
    }
    built->source = std::move(source).value();
    auto reduced = vipsops::reduceLanczos3(built->source.get(), canvasWidth / kScale, kFinalHeight);
    if (!reduced) {
        return reduced.error();
    }
    built->reduced = std::move(reduced).value();
    m_reduction = std::move(built);
    return m_reduction.get();
}

TrayIconAssets embeddedTrayIconAssets() {
    return {assets::robotoRegularTtf(), assets::logoBadgePng()};
}

common::Result<TrayIconRenderer> TrayIconRenderer::create() {
    return create(embeddedTrayIconAssets());
}

common::Result<TrayIconRenderer> TrayIconRenderer::create(TrayIconAssets assets) {
    if (auto started = vipsops::initVips(); !started) {
        return started.error();
    }
    auto impl = std::make_unique<Impl>();
    if (auto opened = impl->openFont(assets.font); !opened) {
        return opened.error();
    }
    if (auto badge = impl->prepareBadge(assets.badgePng); !badge) {
        log::warn("Tray: logo badge left out of the tray icon: " + badge.message());
    }
    return TrayIconRenderer(std::move(impl));
}

TrayIconRenderer::TrayIconRenderer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TrayIconRenderer::TrayIconRenderer(TrayIconRenderer&&) noexcept = default;
TrayIconRenderer& TrayIconRenderer::operator=(TrayIconRenderer&&) noexcept = default;
TrayIconRenderer::~TrayIconRenderer() = default;

common::Result<ports::RgbaImage> TrayIconRenderer::generate_tray_icon(std::string_view text) const {
    const std::lock_guard lock(m_impl->m_mutex);
    if (m_impl->m_lastText && *m_impl->m_lastText == text) {
        return m_impl->m_lastImage;
    }
    auto image = m_impl->render(text);
    if (image) {
        m_impl->m_lastText = std::string(text);
        m_impl->m_lastImage = *image;
    }
    return image;
}

bool TrayIconRenderer::hasBadge() const {
    return !m_impl->m_badgeTile.empty();
}

common::Result<std::vector<std::uint8_t>> encodePng(const ports::RgbaImage& image) {
    if (auto started = vipsops::initVips(); !started) {
        return started.error();
    }
    return vipsops::encodePng(image.pixels, image.width, image.height);
}

common::Result<std::vector<std::uint8_t>> renderIconPng(std::string_view text) {
    auto renderer = TrayIconRenderer::create();
    if (!renderer) {
        return renderer.error();
    }
    auto image = renderer->generate_tray_icon(text);
    if (!image) {
        return image.error();
    }
    return encodePng(*image);
}

}  // namespace kelvora::tray
