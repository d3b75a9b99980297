#pragma once

#include <string>

#include "common/Result.h"
#include "ports/Shell.h"

namespace kelvora::monitor {

/// The largest size of a queued screenshot.
inline constexpr int kShotMaxWidth = 800;
inline constexpr int kShotMaxHeight = 600;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

/// The largest size with the aspect ratio of `width` x `height` that fits in `maxWidth` x `maxHeight`
/// (enlarging a smaller image), each side rounded to the nearest pixel and at least 1.
Size fitInto(int width, int height, int maxWidth = kShotMaxWidth, int maxHeight = kShotMaxHeight);

/// The queued form of a screenshot: scaled with Lanczos-3 (no box pre-shrink) to fitInto(), encoded
/// as lossy WebP at quality 75 from 8-bit RGBA, as base64 text (standard alphabet, "=" padding, no
/// line breaks). Keeps no pixels in libvips' caches. Thread-safe.
common::Result<std::string> encodeScreenshot(const ports::RgbaImage& image);

/// The largest size of the day view's thumbnail of the last screenshot (twice what it is shown at,
/// for 200 % scale).
inline constexpr int kThumbMaxWidth = 320;
inline constexpr int kThumbMaxHeight = 240;

/// The same pipeline into any box and quality: base64 of lossy WebP.
common::Result<std::string> encodeWebp(const ports::RgbaImage& image, Size box, float quality);

}  // namespace kelvora::monitor
