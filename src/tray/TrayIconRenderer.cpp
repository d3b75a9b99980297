#include "tray/TrayIconRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/Log.h"
#include "tray/EmbeddedAssets.h"
#include "tray/GlyphRasterizer.h"
#include "tray/Utf8.h"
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
constexpr std::array<std::uint8_t, 4> kTextColour{10, 10, 10, 255};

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
    std::optional<GlyphRasterizer> m_glyphs;  ///< the font at drawing scale
    double m_baselineY = 0.0;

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

    mutable std::mutex m_mutex;  // guards the glyphs (FreeType faces are single-threaded) and the caches
    mutable std::optional<std::string> m_lastText;
    mutable ports::RgbaImage m_lastImage;
    mutable std::unique_ptr<Reduction> m_reduction;

    common::Result<void> openFont(std::span<const std::uint8_t> font);
    common::Result<void> prepareBadge(std::span<const std::uint8_t> png);
    common::Result<ports::RgbaImage> render(std::string_view text) const;
    common::Result<Reduction*> reductionFor(int canvasWidth) const;
};

common::Result<void> TrayIconRenderer::Impl::openFont(std::span<const std::uint8_t> font) {
    auto glyphs = GlyphRasterizer::open(font, kFontPixelHeight);
    if (!glyphs) {
        return glyphs.error();
    }
    m_glyphs.emplace(std::move(glyphs).value());
    const int originY = static_cast<int>(std::floor(kCanvasHeight / 2.0 - m_glyphs->ascent() / 2.0)) - 16;
    m_baselineY = originY + m_glyphs->ascent();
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

common::Result<ports::RgbaImage> TrayIconRenderer::Impl::render(std::string_view text) const {
    const std::u32string chars = decodeUtf8(text);
    auto laidOut = m_glyphs->layout(chars, kMaxTextWidth);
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
        auto drawn = m_glyphs->draw(*laidOut, canvas, canvasWidth, kCanvasHeight, kTextOriginX, m_baselineY,
                                    kTextColour, ink);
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
