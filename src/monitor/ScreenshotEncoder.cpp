#include "monitor/ScreenshotEncoder.h"

#include <sodium.h>
#include <vips/vips.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "tray/VipsSupport.h"

namespace kelvora::monitor {
namespace {

using tray::vipsops::GFree;
using tray::vipsops::ImagePtr;
using tray::vipsops::runUncached;
struct WebPBytesFree {
    void operator()(std::uint8_t* p) const { ::WebPFree(p); }
};

common::Result<void> startLibraries() {
    static std::once_flag once;
    static common::Result<void> outcome;
    std::call_once(once, [] {
        if (auto vips = tray::vipsops::initVips(); !vips) {
            outcome = vips.error();
            return;
        }
        if (sodium_init() < 0) {
            outcome = common::Error{"libsodium cannot start"};
        }
    });
    return outcome;
}

}  // namespace

Size fitInto(int width, int height, int maxWidth, int maxHeight) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    const double scale =
        std::min(static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height);
    const auto side = [scale](int v) { return std::max(1, static_cast<int>(std::lround(v * scale))); };
    return {side(width), side(height)};
}

common::Result<std::string> encodeScreenshot(const ports::RgbaImage& image) {
    return encodeWebp(image, {kShotMaxWidth, kShotMaxHeight}, 75.0F);
}

common::Result<std::string> encodeWebp(const ports::RgbaImage& image, Size box, float quality) {
    if (auto started = startLibraries(); !started) {
        return started.error();
    }
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4U) {
        return common::Error{"the captured image is empty or does not match its size"};
    }
    const Size target = fitInto(image.width, image.height, box.width, box.height);

    // Wraps the frame without copying it; `image` outlives every libvips image built on it here.
    ImagePtr frame(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width,
                                              image.height, 4, VIPS_FORMAT_UCHAR));
    if (!frame) {
        return tray::vipsops::lastError("cannot wrap the frame");
    }
    frame->Type = VIPS_INTERPRETATION_sRGB;
    const double hscale = static_cast<double>(target.width) / image.width;
    const double vscale = static_cast<double>(target.height) / image.height;
    common::Result<ImagePtr> scaled = common::Error{""};
    if (hscale <= 1.0 && vscale <= 1.0) {
        // Straight Lanczos-3 reduction from the full frame: no box filter first.
        scaled = runUncached("reduce", [&](VipsObject* op) {
            return vips_object_set(
                op, "in", frame.get(), "hshrink", static_cast<double>(image.width) / target.width, "vshrink",
                static_cast<double>(image.height) / target.height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
        });
    } else {
        scaled = runUncached("resize", [&](VipsObject* op) {
            return vips_object_set(op, "in", frame.get(), "scale", hscale, "vscale", vscale, "kernel",
                                   VIPS_KERNEL_LANCZOS3, nullptr);
        });
    }
    if (!scaled) {
        return scaled.error();
    }
    std::size_t size = 0;
    std::unique_ptr<void, GFree> pixels(vips_image_write_to_memory(scaled->get(), &size));
    const int width = (*scaled)->Xsize;
    const int height = (*scaled)->Ysize;
    scaled->reset();
    frame.reset();
    if (!pixels || size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U) {
        return tray::vipsops::lastError("cannot scale the frame");
    }
    if (width != target.width || height != target.height) {
        return common::Error{"libvips: scaling gave " + std::to_string(width) + "x" + std::to_string(height)};
    }

    std::uint8_t* webpBytes = nullptr;
    const std::size_t webpSize = WebPEncodeRGBA(static_cast<const std::uint8_t*>(pixels.get()), width, height,
                                                width * 4, quality, &webpBytes);
    std::unique_ptr<std::uint8_t, WebPBytesFree> webp(webpBytes);
    pixels.reset();
    if (webpSize == 0 || !webp) {
        return common::Error{"libwebp: cannot encode the screenshot"};
    }

    std::string text(sodium_base64_encoded_len(webpSize, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), webp.get(), webpSize, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace kelvora::monitor
