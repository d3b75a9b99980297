// Screenshots on a wlroots compositor: our screencopy capturer (and the whole capture-to-base64 path)
// against grim on the same output. Run under scripts/with-sway.sh (scripts/bench.sh does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "monitor/ScreenshotEncoder.h"
#include "platform/wayland/WlrScreenCapturer.h"

// Declared for posix_spawnp, which hands the child this process's environment, so the child sees
// the same Wayland display.
extern char** environ;

namespace {

// A function-local static that collects milliseconds per shot under a short name. The benchmarks
// fill it through record, and printRatios reads it once all benchmarks have run.
std::map<std::string, double>& millisPerShot() {
    static std::map<std::string, double> figures;
    return figures;
}

// Takes the wall time since `start` and divides it by the iteration count. For example, 3000 ms
// over 600 iterations gives 5.0 ms. Each run overwrites the figure for `name`, so printRatios sees
// the last run of each benchmark.
void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::time_point start) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    millisPerShot()[name] = ms;
}

/// Runs `argv` with its standard output thrown away; false when it fails.
bool run(const std::vector<std::string>& argv) {
    // posix_spawnp wants a null-terminated array of mutable char pointers. The pointers borrow
    // from `argv`'s strings, which stay alive until the child has been spawned.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child opens /dev/null, so an image written to standard output is dropped
    // instead of reaching the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The "p" variant searches PATH for args[0]. A non-zero return means no child was started, so
    // there is nothing to wait for.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with status 0 counts as success. A child killed by a signal is a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WlrCapture_Ours(benchmark::State& state) {
    kelvora::platform::WlrScreenCapturer capturer;
    auto monitors = capturer.monitors();
    if (!monitors) {
        state.SkipWithError(monitors.message().c_str());
        return;
    }
    // Uses the first output that the capturer lists.
    const auto monitor = monitors->front();
    (void)capturer.capture(monitor);  // warm-up: the connection is made once
    // The clock starts after the warm-up, so connection setup is not counted in the per-shot
    // figure.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto image = capturer.capture(monitor);
        benchmark::DoNotOptimize(image->pixels.data());
    }
    record(state, "ours_capture", start);
}
// Timed by wall clock for at least three seconds, since the work runs partly in the compositor
// rather than on this thread.
BENCHMARK(BM_WlrCapture_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_WlrCaptureToBase64_Ours(benchmark::State& state) {
    kelvora::platform::WlrScreenCapturer capturer;
    const auto monitor = capturer.monitors()->front();
    (void)kelvora::monitor::encodeScreenshot(*capturer.capture(monitor));
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto text = kelvora::monitor::encodeScreenshot(*capturer.capture(monitor));
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    record(state, "ours_base64", start);
    // Reports the size of the last encoded text. Every iteration captures the same output, so the
    // last one stands for the others.
    state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WlrCaptureToBase64_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// grim writing the raw frame (PPM, no compression): its capture alone, process start included.
void BM_Grim_Ppm(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The "-" sends the image to standard output, which run discards, so only capture and
        // process cost are timed.
        if (!run({"grim", "-t", "ppm", "-"})) {
            state.SkipWithError("grim failed (package grim)");
            return;
        }
    }
    record(state, "grim_ppm", start);
}
BENCHMARK(BM_Grim_Ppm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// grim's default: a PNG of the output.
void BM_Grim_Png(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!run({"grim", "-"})) {
            state.SkipWithError("grim failed (package grim)");
            return;
        }
    }
    record(state, "grim_png", start);
}
BENCHMARK(BM_Grim_Png)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A ratio line is printed only when both of its figures were recorded. A missing name reads as 0
// and skips its line. For example, grim ppm at 30 ms against ours at 5 ms prints x6.0.
void printRatios() {
    const auto& f = millisPerShot();
    const auto get = [&](const char* name) {
        const auto found = f.find(name);
        return found == f.end() ? 0.0 : found->second;
    };
    const double ours = get("ours_capture");
    const double base64 = get("ours_base64");
    const double ppm = get("grim_ppm");
    const double png = get("grim_png");
    if (ours > 0 && ppm > 0) {
        std::printf("screencopy capture: %.1f ms per shot vs grim (ppm) %.1f ms (x%.1f faster)\n", ours, ppm,
                    ppm / ours);
    }
    if (base64 > 0 && png > 0) {
        std::printf("capture to base64 WebP: %.1f ms per shot vs grim (png) %.1f ms (x%.2f)\n", base64, png,
                    png / base64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With no display set, the program returns 0 without running anything, so a script that calls
    // it outside a compositor does not fail.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') {
        std::fprintf(stderr, "bench_wayland: no Wayland compositor; run it under scripts/with-sway.sh\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    return 0;
}
