// Screenshots through xdg-desktop-portal on GNOME Shell: per shot the wall time, this process's CPU
// time and the calling thread's CPU time, for the capture alone and for capture to base64 WebP. The
// calling thread is the capture thread in the app (the main thread takes no part in a shot), so its
// CPU is the share a shot takes from the thread that asks. Run under scripts/with-gnome.sh
// (scripts/bench.sh does); the portal's grant is stored first.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "monitor/ScreenshotEncoder.h"
#include "platform/gnome/PortalScreenshot.h"

namespace {

double cpuMillis(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
    double wall = 0;
    double process = 0;
    double thread = 0;
};
std::map<std::string, Figures>& figures() {
    static std::map<std::string, Figures> all;
    return all;
}

template <typename Shot>
void measure(benchmark::State& state, const char* name, Shot&& shot) {
    const auto start = std::chrono::steady_clock::now();
    const double process = cpuMillis(CLOCK_PROCESS_CPUTIME_ID);
    const double thread = cpuMillis(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        if (!shot()) {
            state.SkipWithError("the portal's capture failed");
            return;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    Figures f;
    f.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
    f.process = (cpuMillis(CLOCK_PROCESS_CPUTIME_ID) - process) / n;
    f.thread = (cpuMillis(CLOCK_THREAD_CPUTIME_ID) - thread) / n;
    figures()[name] = f;
    state.counters["process_cpu_ms"] = f.process;
    state.counters["thread_cpu_ms"] = f.thread;
}

void BM_PortalCapture(benchmark::State& state) {
    kelvora::platform::PortalScreenCapturer capturer("ai.brantel.kelvora");
    const auto monitor = capturer.monitors()->front();
    (void)capturer.capture(monitor);
    measure(state, "capture", [&] { return bool(capturer.capture(monitor)); });
}
BENCHMARK(BM_PortalCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_PortalCaptureToBase64(benchmark::State& state) {
    kelvora::platform::PortalScreenCapturer capturer("ai.brantel.kelvora");
    const auto monitor = capturer.monitors()->front();
    (void)capturer.capture(monitor);
    measure(state, "base64", [&] {
        auto image = capturer.capture(monitor);
        return image && kelvora::monitor::encodeScreenshot(*image);
    });
}
BENCHMARK(BM_PortalCaptureToBase64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// Stores the portal's grant for programs outside a sandbox, as "Enable" and the user's yes would.
bool grant() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const gchar* yes[] = {"yes", nullptr};
    const char* store = "org.freedesktop.impl.portal.PermissionStore";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, store, "/org/freedesktop/impl/portal/PermissionStore", store, "SetPermission",
        g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", yes), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    return reply != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (!grant()) {
        std::fprintf(
            stderr,
            "bench_gnome: no permission store on the session bus; run it under scripts/with-gnome.sh\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [name, f] : figures()) {
        std::printf(
            "portal %s: %.1f ms per shot, CPU of this process %.1f ms, of the calling thread %.1f ms "
            "(the app's main thread: none, shots run on the capture thread)\n",
            name.c_str(), f.wall, f.process, f.thread);
    }
    benchmark::Shutdown();
    return 0;
}
