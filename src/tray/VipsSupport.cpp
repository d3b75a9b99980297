#include "tray/VipsSupport.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <string_view>
#include <utility>

namespace kelvora::tray::vipsops {
namespace {

/// Runs one libvips call that produces an image through its out-parameter and takes ownership of it.
/// `call` receives the out-parameter and returns the libvips status.
template <typename Call>
common::Result<ImagePtr> produce(std::string_view what, Call&& call) {
    VipsImage* out = nullptr;
    const int status = call(&out);
    ImagePtr image(out);
    if (status != 0 || !image) {
        return lastError(what);
    }
    return image;
}

/// Takes ownership of an image returned directly by a libvips function (null on failure).
common::Result<ImagePtr> adopt(VipsImage* image, std::string_view what) {
    return produce(what, [image](VipsImage** out) {
        *out = image;
        return 0;
    });
}

/// The same pixels marked as sRGB (alpha as the fourth band), which compositing requires.
common::Result<ImagePtr> tagSrgb(VipsImage* image) {
    return produce("cannot tag image", [&](VipsImage** out) {
        return vips_copy(image, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
}

/// Where libvips looks for its format modules (under its lib folder): nowhere.
constexpr const char* kNoVipsHome = "/nonexistent";

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-12) {
        return 1.0;
    }
    if (x >= 3.0) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace

common::Error lastError(std::string_view what) {
    std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
    std::string message = "libvips: ";
    message += what;
    if (text && text.get()[0] != '\0') {
        message += ": ";
        message += text.get();
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
    }
    return common::Error{std::move(message)};
}

common::Result<void> initVips() {
    static std::once_flag once;
    static common::Result<void> outcome;
    std::call_once(once, [] {
        // Only PNG is read and written here, which libvips has built in. Its optional format modules
        // (HEIF, JPEG XL, ImageMagick, OpenSlide, PDF) and the many libraries they bring would be
        // loaded from under VIPSHOME at start, some 40 ms and several MiB: pointed at a folder that
        // does not exist, libvips loads none. libvips itself sets VIPSHOME for the process when it
        // is unset; here it is taken away again, so that the programs this one starts see the
        // environment they would see without it. Whoever set VIPSHOME keeps their choice.
        const bool ours =
            g_getenv("VIPSHOME") == nullptr && g_setenv("VIPSHOME", kNoVipsHome, FALSE) != FALSE;
        if (VIPS_INIT("kelvora") != 0) {
            outcome = lastError("cannot start");
        }
        // No operation here is ever asked again with the same inputs (each frame and each icon is
        // a new image), so libvips's operation cache would only keep the last hundred operations,
        // and the images they hold, for the life of the process: several MiB, reached over the
        // first hour of tracking.
        vips_cache_set_max(0);
        if (ours) {
            g_unsetenv("VIPSHOME");
        }
    });
    return outcome;
}

common::Result<ImagePtr> fromRgba(std::span<const std::uint8_t> pixels, int width, int height) {
    if (width <= 0 || height <= 0 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U) {
        return common::Error{"libvips: pixel buffer does not match its size"};
    }
    auto image = adopt(
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 4, VIPS_FORMAT_UCHAR),
        "cannot wrap pixels");
    return image ? tagSrgb(image->get()) : std::move(image);
}

common::Result<ImagePtr> wrapRgba(std::span<const std::uint8_t> pixels, int width, int height) {
    if (width <= 0 || height <= 0 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U) {
        return common::Error{"libvips: pixel buffer does not match its size"};
    }
    auto image =
        adopt(vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 4, VIPS_FORMAT_UCHAR),
              "cannot wrap pixels");
    if (image) {
        // Tagged in place rather than through a copy, so that invalidating this one image reaches
        // everything built on it.
        (*image)->Type = VIPS_INTERPRETATION_sRGB;
    }
    return image;
}

void invalidate(VipsImage* image) {
    vips_image_invalidate_all(image);
}

common::Result<std::vector<std::uint8_t>> toBytes(VipsImage* image) {
    std::size_t size = 0;
    std::unique_ptr<void, GFree> data(vips_image_write_to_memory(image, &size));
    if (!data) {
        return lastError("cannot compute image");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data.get());
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

common::Result<void> computeColumns(VipsImage* image, int left, int width, std::span<std::uint8_t> pixels) {
    const auto pixelBytes = static_cast<std::size_t>(image->Bands) * vips_format_sizeof(image->BandFmt);
    const std::size_t lineBytes = static_cast<std::size_t>(image->Xsize) * pixelBytes;
    const auto rows = static_cast<std::size_t>(image->Ysize);
    if (left < 0 || width <= 0 || left + width > image->Xsize || pixels.size() != lineBytes * rows) {
        return common::Error{"libvips: columns outside the image"};
    }
    struct RegionUnref {
        void operator()(VipsRegion* region) const { g_object_unref(region); }
    };
    const std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(image));
    if (!region) {
        return lastError("cannot compute image");
    }
    const VipsRect area{left, 0, width, image->Ysize};
    if (vips_region_prepare(region.get(), &area) != 0) {
        return lastError("cannot compute image");
    }
    if (!vips_rect_equalsrect(&region->valid, &area)) {
        return common::Error{"libvips: computed region does not cover the columns"};
    }
    // The prepared region starts at `data` with the first asked column; its rows are `bpl` bytes apart.
    const auto stride = static_cast<std::size_t>(region->bpl);
    const std::size_t offset = static_cast<std::size_t>(left) * pixelBytes;
    const std::size_t spanBytes = static_cast<std::size_t>(width) * pixelBytes;
    for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(&pixels[lineBytes * y + offset], region->data + stride * y, spanBytes);
    }
    return common::success();
}

common::Result<ImagePtr> decodePngRgba(std::span<const std::uint8_t> png) {
    // libvips never writes to the buffer; its loader API just takes a non-const pointer.
    auto image = produce("cannot decode PNG", [&](VipsImage** out) {
        return vips_pngload_buffer(const_cast<std::uint8_t*>(png.data()), png.size(), out, nullptr);
    });
    // Grey, 16-bit and palette images all become 8-bit sRGB.
    if (image && ((*image)->Type != VIPS_INTERPRETATION_sRGB || (*image)->BandFmt != VIPS_FORMAT_UCHAR)) {
        image = produce("cannot convert PNG to sRGB", [&](VipsImage** out) {
            return vips_colourspace(image->get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
        });
        if (image) {
            image = produce("cannot convert PNG to 8 bits",
                            [&](VipsImage** out) { return vips_cast_uchar(image->get(), out, nullptr); });
        }
    }
    if (image && (*image)->Bands == 3) {
        image = produce("cannot add alpha",
                        [&](VipsImage** out) { return vips_addalpha(image->get(), out, nullptr); });
    }
    if (!image) {
        return image;
    }
    if ((*image)->Bands != 4) {
        return common::Error{"libvips: PNG is not an RGB or grey image"};
    }
    // Decode now, into memory the image owns, so that it does not depend on `png` afterwards.
    return adopt(vips_image_copy_memory(image->get()), "cannot decode PNG");
}

common::Result<ImagePtr> enlargeLanczos3(VipsImage* in, int factor) {
    if (factor < 1 || factor % 2 == 0) {
        return common::Error{"libvips: enlargement factor must be odd"};
    }
    // libvips enlarges with interpolators only (bicubic at best), so the Lanczos-3 enlargement is
    // built from its primitives: put each source pixel at the centre of its factor x factor block
    // with zeros around it, filter with the Lanczos-3 kernel stretched by the factor, and divide by
    // the same filter applied to the sample positions. The division normalises the weights of every
    // output pixel, which also leaves out samples beyond the image edge.
    std::vector<float> cell(static_cast<std::size_t>(factor * factor), 0.0F);
    cell[static_cast<std::size_t>((factor / 2) * factor + factor / 2)] = 1.0F;
    auto cellImage = adopt(vips_image_new_from_memory_copy(cell.data(), cell.size() * sizeof(float), factor,
                                                           factor, 1, VIPS_FORMAT_FLOAT),
                           "cannot build sample grid");

    const int taps = 6 * factor - 1;
    std::vector<double> kernel(static_cast<std::size_t>(taps));
    for (int t = 0; t < taps; ++t) {
        kernel[static_cast<std::size_t>(t)] = lanczos3(static_cast<double>(t - taps / 2) / factor);
    }
    auto mask = adopt(vips_image_new_matrix_from_array(taps, 1, kernel.data(), taps), "cannot build kernel");
    if (!cellImage) {
        return cellImage;
    }
    if (!mask) {
        return mask;
    }
    auto filter = [&](VipsImage* image, VipsImage** out) {
        return vips_convsep(image, out, mask->get(), "precision", VIPS_PRECISION_FLOAT, nullptr);
    };

    auto samples = produce("cannot build sample grid", [&](VipsImage** out) {
        return vips_replicate(cellImage->get(), out, in->Xsize, in->Ysize, nullptr);
    });
    if (!samples) {
        return samples;
    }
    auto weights = produce("cannot filter", [&](VipsImage** out) { return filter(samples->get(), out); });
    if (!weights) {
        return weights;
    }

    // Each step reads the previous step's image; the first failure ends the chain.
    using Step = std::function<int(VipsImage*, VipsImage**)>;
    const std::vector<std::pair<const char*, Step>> steps{
        {"cannot convert to float",
         [](VipsImage* i, VipsImage** o) { return vips_cast_float(i, o, nullptr); }},
        {"cannot zoom",
         [&](VipsImage* i, VipsImage** o) { return vips_zoom(i, o, factor, factor, nullptr); }},
        {"cannot space samples",
         [&](VipsImage* i, VipsImage** o) { return vips_multiply(i, samples->get(), o, nullptr); }},
        {"cannot filter", filter},
        {"cannot normalise",
         [&](VipsImage* i, VipsImage** o) { return vips_divide(i, weights->get(), o, nullptr); }},
        {"cannot round", [](VipsImage* i, VipsImage** o) { return vips_rint(i, o, nullptr); }},
        {"cannot convert to 8 bits",
         [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); }},
    };
    // The float steps lose the colour interpretation; the result is sRGB again at the end.
    VipsImage* current = in;
    common::Result<ImagePtr> image = common::Error{"libvips: nothing to enlarge"};
    for (const auto& [what, step] : steps) {
        // A plain reference for the lambda: clang 14 (the sanitizer builds) cannot capture a
        // structured binding.
        const Step& apply = step;
        image = produce(what, [&](VipsImage** out) { return apply(current, out); });
        if (!image) {
            return image;
        }
        current = image->get();
    }
    if ((*image)->Xsize != in->Xsize * factor || (*image)->Ysize != in->Ysize * factor) {
        return common::Error{"libvips: enlargement gave an unexpected size"};
    }
    return tagSrgb(image->get());
}

common::Result<ImagePtr> compositeOver(VipsImage* base, VipsImage* overlay) {
    auto image = produce("cannot composite", [&](VipsImage** out) {
        return vips_composite2(base, overlay, out, VIPS_BLEND_MODE_OVER, nullptr);
    });
    if (image && (*image)->BandFmt != VIPS_FORMAT_UCHAR) {
        image =
            produce("cannot round", [&](VipsImage** out) { return vips_rint(image->get(), out, nullptr); });
        if (image) {
            image = produce("cannot convert to 8 bits",
                            [&](VipsImage** out) { return vips_cast_uchar(image->get(), out, nullptr); });
        }
    }
    return image;
}

common::Result<ImagePtr> reduceLanczos3(VipsImage* in, int width, int height) {
    if (width <= 0 || height <= 0 || width > in->Xsize || height > in->Ysize) {
        return common::Error{"libvips: reduction to a larger size"};
    }
    const double hshrink = static_cast<double>(in->Xsize) / width;
    const double vshrink = static_cast<double>(in->Ysize) / height;
    // Uncached: the input is a fresh image on every call, so caching would only keep old inputs alive.
    auto image = runUncached("reduce", [&](VipsObject* op) {
        return vips_object_set(op, "in", in, "hshrink", hshrink, "vshrink", vshrink, "kernel",
                               VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (image && ((*image)->Xsize != width || (*image)->Ysize != height)) {
        return common::Error{"libvips: reduction gave an unexpected size"};
    }
    return image;
}

common::Result<std::vector<std::uint8_t>> encodePng(std::span<const std::uint8_t> rgba, int width,
                                                    int height) {
    auto image = fromRgba(rgba, width, height);
    if (!image) {
        return image.error();
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(image->get(), &buffer, &length, "strip", TRUE, nullptr) != 0) {
        return lastError("cannot encode PNG");
    }
    const std::unique_ptr<void, GFree> owner(buffer);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace kelvora::tray::vipsops
