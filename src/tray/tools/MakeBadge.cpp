// Draws the tray icon's logo badge and writes it as a PNG: a 32 x 32 square in the brand colour
// (#171717) with rounded, transparent corners and a white upward double chevron in its middle.
// Run at build time; its output is compiled into the program.
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr double kCornerRadius = 7.0;
constexpr double kStrokeHalfWidth = 1.6;
constexpr int kSubsamples = 8;  // per axis: 64 samples per pixel give smooth edges
constexpr std::array<std::uint8_t, 3> kBrand{0x17, 0x17, 0x17};
constexpr std::array<std::uint8_t, 3> kWhite{0xff, 0xff, 0xff};

struct Point {
    double x;
    double y;
};

// Each chevron is a polyline left end, apex, right end; the apex points up.
constexpr std::array<std::array<Point, 3>, 2> kChevrons{{
    {{{9.0, 16.0}, {16.0, 9.0}, {23.0, 16.0}}},
    {{{9.0, 23.0}, {16.0, 16.0}, {23.0, 23.0}}},
}};

bool insideRoundedSquare(double x, double y) {
    // Distance from the square shrunk by the radius, then compared with the radius.
    const double dx = std::max({kCornerRadius - x, 0.0, x - (kSize - kCornerRadius)});
    const double dy = std::max({kCornerRadius - y, 0.0, y - (kSize - kCornerRadius)});
    return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

double distanceToSegment(Point p, Point a, Point b) {
    const double vx = b.x - a.x;
    const double vy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    const double ex = a.x + t * vx - p.x;
    const double ey = a.y + t * vy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

bool onChevron(double x, double y) {
    for (const auto& c : kChevrons) {
        if (distanceToSegment({x, y}, c[0], c[1]) <= kStrokeHalfWidth ||
            distanceToSegment({x, y}, c[1], c[2]) <= kStrokeHalfWidth) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> drawBadge() {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kSize * kSize * 4));
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            int covered = 0;
            int white = 0;
            for (int sy = 0; sy < kSubsamples; ++sy) {
                for (int sx = 0; sx < kSubsamples; ++sx) {
                    const double x = px + (sx + 0.5) / kSubsamples;
                    const double y = py + (sy + 0.5) / kSubsamples;
                    if (insideRoundedSquare(x, y)) {
                        ++covered;
                        white += onChevron(x, y) ? 1 : 0;
                    }
                }
            }
            // Straight alpha. Transparent pixels keep the brand colour so that resampling the badge
            // never pulls a foreign colour into its edge.
            const double w = covered > 0 ? static_cast<double>(white) / covered : 0.0;
            auto* out = &rgba[static_cast<std::size_t>((py * kSize + px) * 4)];
            for (std::size_t ch = 0; ch < 3; ++ch) {
                out[ch] = static_cast<std::uint8_t>(std::lround(kBrand[ch] + w * (kWhite[ch] - kBrand[ch])));
            }
            out[3] = static_cast<std::uint8_t>(
                std::lround(255.0 * covered / static_cast<double>(kSubsamples * kSubsamples)));
        }
    }
    return rgba;
}

struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
        return 1;
    }
    const std::vector<std::uint8_t> rgba = drawBadge();
    const std::unique_ptr<VipsImage, Unref> image(
        vips_image_new_from_memory_copy(rgba.data(), rgba.size(), kSize, kSize, 4, VIPS_FORMAT_UCHAR));
    if (!image || vips_pngsave(image.get(), argv[1], "compression", 9, "strip", TRUE, nullptr) != 0) {
        std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
        return 1;
    }
    vips_shutdown();
    return 0;
}
