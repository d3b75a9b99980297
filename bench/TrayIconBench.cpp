#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/TrayPresenter.h"
#include "tray/StateIcon.h"
#include "tray/TrayIconRenderer.h"

// The tray icon is redrawn once a second for the life of the process. Three ways compared:
// - Uncached: a fresh renderer per image, i.e. opening the font and decoding, enlarging and laying
//   the badge on every call (the renderer without any cache).
// - Tick: one long-lived renderer and a new text each call, as the timer tick sends a new time every
//   second (font face and badge prepared once, the image drawn anew).
// - SameText: one renderer asked for the text it drew last (start-up, a stopped timer): the remembered
//   image is copied.
//
// And the tray's whole cost per second of a running timer, side by side in its two styles:
// - PerSecond_Picture: the time drawn as the icon, encoded as PNG and written to the icon file the
//   tray host reads (the only way before the compact style);
// - PerSecond_Compact: the label and tooltip texts built, compared and put into the D-Bus values the
//   item signals and serves (the state icon is drawn once per state, not per second).
// The D-Bus messages themselves are left out of both: one change signal each.
namespace {

using kelvora::tray::TrayIconRenderer;

TrayIconRenderer makeRenderer() {
    auto renderer = TrayIconRenderer::create();
    if (!renderer) {
        throw std::runtime_error(renderer.message());
    }
    return std::move(renderer).value();
}

void check(bool ok, benchmark::State& state) {
    if (!ok) {
        state.SkipWithError("rendering failed");
    }
}

void BM_TrayIcon_Uncached(benchmark::State& state) {
    for (auto _ : state) {
        TrayIconRenderer renderer = makeRenderer();
        auto image = renderer.generate_tray_icon("00:12:34");
        check(image.ok(), state);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_TrayIcon_Uncached)->Unit(benchmark::kMicrosecond);

void BM_TrayIcon_Tick(benchmark::State& state) {
    TrayIconRenderer renderer = makeRenderer();
    const std::array<std::string, 2> texts{"00:12:34", "00:12:35"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto image = renderer.generate_tray_icon(texts[i++ % texts.size()]);
        check(image.ok(), state);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_TrayIcon_Tick)->Unit(benchmark::kMicrosecond);

void BM_TrayIcon_SameText(benchmark::State& state) {
    TrayIconRenderer renderer = makeRenderer();
    for (auto _ : state) {
        auto image = renderer.generate_tray_icon("00:12:34");
        check(image.ok(), state);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_TrayIcon_SameText)->Unit(benchmark::kMicrosecond);

void BM_PerSecond_Picture(benchmark::State& state) {
    TrayIconRenderer renderer = makeRenderer();
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::filesystem::path file = dir / ("kelvora-bench-icon-" + std::to_string(::getpid()) + ".png");
    std::int64_t seconds = 0;
    for (auto _ : state) {
        auto image = renderer.generate_tray_icon(kelvora::common::formatDuration(++seconds));
        auto png = image ? kelvora::tray::encodePng(*image) : image.error();
        check(png.ok(), state);
        const std::filesystem::path partial = file.string() + ".part";
        if (std::FILE* out = std::fopen(partial.c_str(), "wb")) {
            std::fwrite(png->data(), 1, png->size(), out);
            std::fclose(out);
        }
        std::filesystem::rename(partial, file);
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_PerSecond_Picture)->Unit(benchmark::kMicrosecond);

void BM_PerSecond_Compact(benchmark::State& state) {
    using kelvora::core::TrayLook;
    kelvora::ports::TrayText shown;
    std::int64_t seconds = 0;
    for (auto _ : state) {
        const TrayLook look{kelvora::ports::TrayState::Running, kelvora::common::formatDuration(++seconds),
                            "Website Redesign"};
        kelvora::ports::TrayText text =
            kelvora::core::trayText(look, kelvora::core::config::TrayStyle::Compact);
        if (text != shown) {
            GVariant* label =
                g_variant_ref_sink(g_variant_new("(ss)", text.label.c_str(), text.labelGuide.c_str()));
            GVariant* tooltip = g_variant_ref_sink(
                g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                              text.tooltipTitle.c_str(), text.tooltipText.c_str()));
            benchmark::DoNotOptimize(label);
            benchmark::DoNotOptimize(tooltip);
            g_variant_unref(label);
            g_variant_unref(tooltip);
            shown = std::move(text);
        }
    }
}
BENCHMARK(BM_PerSecond_Compact)->Unit(benchmark::kMicrosecond);

/// Once per state change in the compact style: the square icon in every size.
void BM_StateIcon_AllSizes(benchmark::State& state) {
    for (auto _ : state) {
        for (int size : kelvora::ports::kStateIconSizes) {
            auto image = kelvora::tray::drawStateIcon(kelvora::ports::TrayState::Running, size);
            benchmark::DoNotOptimize(image.pixels.data());
        }
    }
}
BENCHMARK(BM_StateIcon_AllSizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
