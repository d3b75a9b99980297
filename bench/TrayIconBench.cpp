#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>
#include <string>

#include "tray/TrayIconRenderer.h"

// The tray icon is redrawn once a second for the life of the process. Three ways compared:
// - Uncached: a fresh renderer per image, i.e. opening the font and decoding, enlarging and laying
//   the badge on every call (the renderer without any cache).
// - Tick: one long-lived renderer and a new text each call, as the timer tick sends a new time every
//   second (font face and badge prepared once, the image drawn anew).
// - SameText: one renderer asked for the text it drew last (start-up, a stopped timer): the remembered
//   image is copied.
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

}  // namespace

BENCHMARK_MAIN();
