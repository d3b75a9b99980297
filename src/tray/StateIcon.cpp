/*
 * Draws the state icon analytically. Each pixel averages 4 x 4 sample points in a unit square
 * whose y axis points down. sample finds the colour at one point: the rounded badge and its
 * chevrons first, then the state mark, which is laid over them only when running or on a break.
 * drawStateIcon adds up the hits premultiplied by alpha and divides them back, so a pixel's colour
 * is the mean of the samples that hit a shape and its alpha is the fraction that did.
 */
#include "tray/StateIcon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace kelvora::tray {
namespace {

// Geometry on the unit square, after the 32-pixel badge (MakeBadge.cpp) divided by 32.
constexpr double kCornerRadius = 7.0 / 32.0;
// A point counts as on a chevron stroke within this distance of a segment. Distance to a segment
// gives the strokes round ends and joins, about 3.4 / 32 wide.
constexpr double kStrokeHalfWidth = 1.7 / 32.0;
// This gives 16 samples per pixel, so edge alpha moves in steps of 1/16.
constexpr int kSubsamples = 4;

struct Point {
    double x;
    double y;
};

struct Colour {
    double r, g, b, a;  // 0..1, straight alpha
};

// Each channel is a byte divided by 255, so toByte gives back the same byte; for example, 0x17
// stays 0x17.
constexpr Colour kBrand{0x17 / 255.0, 0x17 / 255.0, 0x17 / 255.0, 1.0};
constexpr Colour kGrey{0x8c / 255.0, 0x8c / 255.0, 0x8c / 255.0, 1.0};
constexpr Colour kWhite{1.0, 1.0, 1.0, 1.0};
constexpr Colour kRing{0xf5 / 255.0, 0xf5 / 255.0, 0xf5 / 255.0, 1.0};
constexpr Colour kGreen{0x16 / 255.0, 0xa3 / 255.0, 0x4a / 255.0, 1.0};
constexpr Colour kAmber{0xf5 / 255.0, 0x9e / 255.0, 0x0b / 255.0, 1.0};

// Two three-point polylines. The middle point has the smaller y, and y grows downward, so each
// chevron points up; the second chevron lies 7/32 below the first.
constexpr std::array<std::array<Point, 3>, 2> kChevrons{{
    {{{9.0 / 32, 16.0 / 32}, {16.0 / 32, 9.0 / 32}, {23.0 / 32, 16.0 / 32}}},
    {{{9.0 / 32, 23.0 / 32}, {16.0 / 32, 16.0 / 32}, {23.0 / 32, 23.0 / 32}}},
}};

// The state mark: a disc at the lower right with a ring around it.
constexpr Point kMarkCentre{0.75, 0.75};
// The disc reaches 0.97 and its ring reaches 1.03. Sample points never leave the unit square, so
// the ring is cut off at the right and bottom edges.
constexpr double kMarkRadius = 0.22;
constexpr double kRingWidth = 0.06;

// dx and dy are how far the point lies outside the square shrunk by the corner radius, zero along
// the straight edges, so only points in a corner are tested against the circle. For example,
// (0.05, 0.05) has dx = dy = 0.169 and lies outside the circle.
bool insideRoundedSquare(double x, double y) {
    const double dx = std::max({kCornerRadius - x, 0.0, x - (1.0 - kCornerRadius)});
    const double dy = std::max({kCornerRadius - y, 0.0, y - (1.0 - kCornerRadius)});
    return x >= 0 && y >= 0 && x <= 1 && y <= 1 && dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

double distanceToSegment(Point p, Point a, Point b) {
    const double vx = b.x - a.x;
    const double vy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    const double ex = a.x + t * vx - p.x;
    const double ey = a.y + t * vy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

bool onChevron(Point p) {
    for (const auto& c : kChevrons) {
        if (distanceToSegment(p, c[0], c[1]) <= kStrokeHalfWidth ||
            distanceToSegment(p, c[1], c[2]) <= kStrokeHalfWidth) {
            return true;
        }
    }
    return false;
}

/// The play triangle inside the running mark, pointing right.
bool inPlayTriangle(Point p) {
    // The half-height shrinks linearly from h at the left edge to 0 at the right tip. With these
    // numbers the triangle spans x from about 0.653 to 0.871, at most 0.121 above and below the
    // centre.
    const double h = kMarkRadius * 0.55;
    const double left = kMarkCentre.x - h * 0.8;
    const double right = kMarkCentre.x + h;
    if (p.x < left || p.x > right) {
        return false;
    }
    const double half = h * (right - p.x) / (right - left);
    return std::abs(p.y - kMarkCentre.y) <= half;
}

/// The two pause bars inside the break mark.
bool inPauseBars(Point p) {
    // Each bar spans 0.040 to 0.101 from the centre on either side and reaches 0.11 above and
    // below it.
    const double h = kMarkRadius * 0.5;
    const double barWidth = kMarkRadius * 0.28;
    const double gap = kMarkRadius * 0.18;
    if (std::abs(p.y - kMarkCentre.y) > h) {
        return false;
    }
    const double dx = std::abs(p.x - kMarkCentre.x);
    return dx >= gap && dx <= gap + barWidth;
}

/// The colour of the icon at one point, the shapes laid over each other.
std::optional<Colour> sample(ports::TrayState state, Point p) {
    // No value means nothing is drawn there and the point adds nothing to the pixel.
    std::optional<Colour> c;
    if (insideRoundedSquare(p.x, p.y)) {
        c = onChevron(p) ? kWhite : (state == ports::TrayState::SignedOut ? kGrey : kBrand);
    }
    // Every state other than Running and OnBreak stops here, so the badge is shown without a mark.
    if (state != ports::TrayState::Running && state != ports::TrayState::OnBreak) {
        return c;
    }
    const double d = std::hypot(p.x - kMarkCentre.x, p.y - kMarkCentre.y);
    if (d <= kMarkRadius) {
        const bool running = state == ports::TrayState::Running;
        const bool symbol = running ? inPlayTriangle(p) : inPauseBars(p);
        // The mark replaces whatever colour the badge gave this point, so the disc and ring sit on
        // top of the badge.
        c = symbol ? kWhite : (running ? kGreen : kAmber);
    } else if (d <= kMarkRadius + kRingWidth) {
        c = kRing;
    }
    return c;
}

// Clamps before rounding, so values slightly outside 0..1 still map to 0 or 255.
std::uint8_t toByte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

}  // namespace

ports::RgbaImage drawStateIcon(ports::TrayState state, int size) {
    // The size is clamped before the buffer is allocated, which keeps it between 4 bytes and 1024
    // * 1024 * 4 bytes.
    size = std::clamp(size, 1, 1024);
    const auto side = static_cast<std::size_t>(size);
    ports::RgbaImage image{size, size, std::vector<std::uint8_t>(side * side * 4)};
    constexpr double kSamples = kSubsamples * kSubsamples;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Premultiplied sums, turned back into straight alpha at the end.
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSubsamples; ++sy) {
                for (int sx = 0; sx < kSubsamples; ++sx) {
                    // Samples sit at the centres of the sub-pixel cells. For example, at size 32,
                    // x 0 and sx 0 give 0.125 / 32.
                    const Point p{(x + (sx + 0.5) / kSubsamples) / size,
                                  (y + (sy + 0.5) / kSubsamples) / size};
                    if (auto c = sample(state, p)) {
                        r += c->r * c->a;
                        g += c->g * c->a;
                        b += c->b * c->a;
                        a += c->a;
                    }
                }
            }
            std::uint8_t* px =
                &image.pixels[(static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)) * 4];
            // A pixel that no sample hit keeps the zeros it was created with and stays fully
            // transparent.
            if (a > 0) {
                px[0] = toByte(r / a);
                px[1] = toByte(g / a);
                px[2] = toByte(b / a);
            }
            // All the colours are opaque, so a counts the samples that hit a shape; for example,
            // 12 of 16 gives 0.75 and an alpha of 191.
            px[3] = toByte(a / kSamples);
        }
    }
    return image;
}

}  // namespace kelvora::tray
