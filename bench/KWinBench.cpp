// Screenshots on KDE Plasma: our ScreenShot2 capturer and the whole capture-to-base64 path, with the
// CPU time they cost this process and KWin per shot, and the time the calling (main) thread spends
// per shot when the shot runs on a capture thread as in the app. Debian 12 packages no stand-alone
// screenshot tool that works on KWin without a prompt (grim needs wlroots' screencopy; spectacle
// needs a whole Plasma session), so the figures are absolute. Run under scripts/with-kwin.sh
// (scripts/bench.sh does): the program writes a per-user desktop entry that allows it screenshots
// and starts itself again, as KWin reads a new entry only about a second after it was written.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "monitor/ScreenshotEncoder.h"
#include "platform/kde/KWinScreenCapturer.h"

namespace {

double cpuMillis(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
           (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0);
}

/// KWin's CPU time so far (utime + stime of /proc/PID/stat), in milliseconds; 0 when unknown.
double kwinCpuMillis() {
    static const long pid = [] {
        guint32 found = 0;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) {
            return 0L;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &found);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return static_cast<long>(found);
    }();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid == 0 || !std::getline(stat, line)) {
        return 0;
    }
    // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void report(benchmark::State& state, double cpuBefore, double kwinBefore, double mainBefore) {
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_shot"] = (cpuMillis(RUSAGE_SELF) - cpuBefore) / n;
    state.counters["kwin_cpu_ms_per_shot"] = (kwinCpuMillis() - kwinBefore) / n;
    state.counters["main_thread_ms_per_shot"] = (cpuMillis(RUSAGE_THREAD) - mainBefore) / n;
}

/// Shots on a capture thread of their own, as in the app; `encode` also makes the base64 WebP.
void shots(benchmark::State& state, bool encode) {
    kelvora::platform::KWinScreenCapturer capturer;
    auto monitors = capturer.monitors();
    if (!monitors) {
        state.SkipWithError(monitors.message().c_str());
        return;
    }
    const auto monitor = monitors->front();
    if (auto first = capturer.capture(monitor); !first) {
        state.SkipWithError(first.message().c_str());
        return;
    }
    const double cpu = cpuMillis(RUSAGE_SELF);
    const double kwin = kwinCpuMillis();
    const double mainThread = cpuMillis(RUSAGE_THREAD);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::thread worker([&] {
            auto image = capturer.capture(monitor);
            if (encode && image) {
                auto text = kelvora::monitor::encodeScreenshot(*image);
                bytes = text ? text->size() : 0;
            }
            benchmark::DoNotOptimize(image);
        });
        worker.join();
    }
    report(state, cpu, kwin, mainThread);
    if (encode) {
        state.counters["base64_bytes"] = static_cast<double>(bytes);
    }
}

void BM_KWinCapture_Ours(benchmark::State& state) {
    shots(state, false);
}
BENCHMARK(BM_KWinCapture_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_KWinCaptureToBase64_Ours(benchmark::State& state) {
    shots(state, true);
}
BENCHMARK(BM_KWinCaptureToBase64_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// Writes a desktop entry that names this program and allows it screenshots; true when it was new.
bool allowScreenshots() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr || *data == '\0') {
        return false;
    }
    char exe[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    if (n <= 0) {
        return false;
    }
    const std::filesystem::path entry =
        std::filesystem::path(data) / "applications" / "kelvora-bench-kwin.desktop";
    if (std::filesystem::exists(entry)) {
        return false;
    }
    std::filesystem::create_directories(entry.parent_path());
    // The build folder's path holds no characters that need quoting in Exec.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Kelvora KWin benchmark\nExec=\""
                         << std::string(exe, static_cast<std::size_t>(n))
                         << "\"\nNoDisplay=true\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') {
        std::fprintf(stderr, "bench_kwin: no Wayland compositor; run it under scripts/with-kwin.sh\n");
        return 0;
    }
    if (allowScreenshots()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        execv("/proc/self/exe", argv);
        std::perror("bench_kwin: exec");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
