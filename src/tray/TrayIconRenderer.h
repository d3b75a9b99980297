#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "ports/Shell.h"

namespace kelvora::tray {

/// The two files the tray icon is drawn with.
struct TrayIconAssets {
    std::span<const std::uint8_t> font;      ///< a TrueType font
    std::span<const std::uint8_t> badgePng;  ///< the logo badge drawn at the left end
};

/// The assets compiled into the program.
TrayIconAssets embeddedTrayIconAssets();

/// Draws the tray item's image: a white plate, 40 pixels high with rounded corners, with the logo
/// badge at its left and a text (the running time) in dark digits. Everything is drawn at four times
/// the final size and reduced with Lanczos-3 resampling for smooth edges.
///
/// The font face and the badge, enlarged and laid on the white ground, are prepared once by create().
/// The last drawn text and its image are remembered: drawing the same text again returns a copy. The
/// final reduction is built once per image width and, for a new text of the same width, recomputes
/// only the columns around the characters that changed; the pixels are exactly those of a fresh
/// renderer.
///
/// Thread-safety: generate_tray_icon() may be called from any thread; calls are serialised by an
/// internal lock (the timer tick calls it once a second, start-up once).
class TrayIconRenderer {
public:
    /// Prepares a renderer with the embedded assets. Fails with "Error constructing Font" when the font
    /// cannot be read, or with a libvips message when the image library cannot start. A badge that
    /// cannot be decoded is left out of every image.
    static common::Result<TrayIconRenderer> create();
    /// The same with other assets. The spans are read during the call only.
    static common::Result<TrayIconRenderer> create(TrayIconAssets assets);

    /// A moved-from renderer may only be destroyed or assigned to.
    TrayIconRenderer(TrayIconRenderer&&) noexcept;
    TrayIconRenderer& operator=(TrayIconRenderer&&) noexcept;
    ~TrayIconRenderer();

    /// Renders `text` (UTF-8; malformed bytes are drawn as U+FFFD): 8-bit RGBA with straight alpha,
    /// rows from the top, height 40. Characters the font lacks are drawn as its missing-glyph shape.
    /// The width depends only on the text's advances: 140 for "--:--:--", 182 for any HH:MM:SS time,
    /// 88 for an empty text. Fails for a text wider than 32,768 pixels at drawing scale (about 600
    /// digits) or when libvips fails; the caller keeps its current image.
    common::Result<ports::RgbaImage> generate_tray_icon(std::string_view text) const;

    /// Whether the badge could be decoded and is drawn.
    bool hasBadge() const;

private:
    struct Impl;
    explicit TrayIconRenderer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// Encodes an RGBA image as PNG bytes.
common::Result<std::vector<std::uint8_t>> encodePng(const ports::RgbaImage& image);

/// Renders `text` with the embedded assets and returns it as PNG bytes (for command-line tools; the
/// renderer is built for this one call).
common::Result<std::vector<std::uint8_t>> renderIconPng(std::string_view text);

}  // namespace kelvora::tray
