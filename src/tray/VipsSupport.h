#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

/// The libvips operations the tray renderer needs, each returning an owned image or an error, and
/// the start-up, error and cache-free plumbing the screenshot pipeline shares with it. Every function
/// may be called from any thread once initVips() succeeded.
namespace kelvora::tray::vipsops {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
/// Sole owner of one reference to a VipsImage.
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

/// Starts libvips once per process; later calls return the first call's outcome. The first call sets
/// and unsets an environment variable: make it while the process has a single thread (the hosts do,
/// first in main()); later calls are thread-safe.
common::Result<void> initVips();

/// The error of the failed libvips call `what`, with the text libvips left for it (which is cleared).
common::Error lastError(std::string_view what);

/// Runs the libvips operation `name`, its arguments set by `set(VipsObject*)` (returning the libvips
/// status), and takes its "out" image. Built by hand rather than through the convenience function,
/// so that it never enters libvips's operation cache (which would keep the whole input image),
/// whatever that cache's size.
template <typename Set>
common::Result<ImagePtr> runUncached(const char* name, Set&& set) {
    struct OperationUnref {
        void operator()(VipsOperation* op) const {
            vips_object_unref_outputs(VIPS_OBJECT(op));
            g_object_unref(op);
        }
    };
    std::unique_ptr<VipsOperation, OperationUnref> op(vips_operation_new(name));
    if (!op) {
        return lastError(std::string("no operation ") + name);
    }
    if (set(VIPS_OBJECT(op.get())) != 0 || vips_object_build(VIPS_OBJECT(op.get())) != 0) {
        return lastError(name);
    }
    VipsImage* out = nullptr;
    g_object_get(op.get(), "out", &out, nullptr);  // adds the reference the result owns
    if (out == nullptr) {
        return lastError(name);
    }
    return ImagePtr(out);
}

/// Copies `width` x `height` 8-bit RGBA pixels (rows from the top) into a new image.
common::Result<ImagePtr> fromRgba(std::span<const std::uint8_t> pixels, int width, int height);

/// Wraps `width` x `height` 8-bit RGBA pixels without copying them: the image reads `pixels` each
/// time it (or an image built on it) is computed, so the memory must outlive every such image. After
/// changing the pixels, call invalidate() on the returned image before computing again.
common::Result<ImagePtr> wrapRgba(std::span<const std::uint8_t> pixels, int width, int height);

/// Drops the pixel caches of `image` and of every image built on it, after its memory has changed.
void invalidate(VipsImage* image);

/// Computes the image and returns its pixels, interleaved, rows from the top.
common::Result<std::vector<std::uint8_t>> toBytes(VipsImage* image);

/// Computes the columns [left, left + width) of every row of `image` and writes them into `pixels`,
/// which holds the whole image (rows from the top, no padding); other columns are left as they are.
/// Runs on the calling thread instead of libvips' worker threads: for a small image the hand-over to
/// the workers costs more than the work. libvips computes every pixel the same way whatever part of
/// the image is asked for, so the pixels equal those of toBytes.
common::Result<void> computeColumns(VipsImage* image, int left, int width, std::span<std::uint8_t> pixels);

/// Decodes a PNG into 8-bit RGBA with straight alpha (grey and RGB images gain an opaque alpha).
/// The returned image holds no reference to `png`.
common::Result<ImagePtr> decodePngRgba(std::span<const std::uint8_t> png);

/// Enlarges an image by a whole odd `factor` with three-lobe Lanczos resampling: every output pixel is
/// the normalised Lanczos-3 weighted sum of the source pixels around its centre (samples outside the
/// image are left out of the sum). Works in float; returns 8-bit values, rounded and clipped.
common::Result<ImagePtr> enlargeLanczos3(VipsImage* in, int factor);

/// Source-over composite of `overlay` onto `base` at (0, 0); both 8-bit RGBA, straight alpha.
common::Result<ImagePtr> compositeOver(VipsImage* base, VipsImage* overlay);

/// Reduces an 8-bit image to exactly `width` x `height` with three-lobe Lanczos resampling.
/// Bypasses the libvips operation cache: the input is a fresh image on every call, so caching
/// would only keep old inputs alive.
common::Result<ImagePtr> reduceLanczos3(VipsImage* in, int width, int height);

/// Encodes 8-bit RGBA pixels as PNG bytes.
common::Result<std::vector<std::uint8_t>> encodePng(std::span<const std::uint8_t> rgba, int width,
                                                    int height);

}  // namespace kelvora::tray::vipsops
