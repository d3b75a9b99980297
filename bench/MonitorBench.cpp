// Screenshot pipeline and input listener figures, each side by side with its reference:
//  - capture to base64 of a 1920 x 1080 frame against `cwebp -q 75 -resize 800 450` (the frame as a
//    PPM through a pipe) and `vips thumbnail` (the frame as a PPM file in /dev/shm), same frame;
//  - how long the main thread is blocked per shot (the capture task's database checks and hand-off);
//  - the listener's CPU share under 1 kHz relative motion, and its wake-ups without a timer running
//    (KELVORA_BENCH_LISTENER_SECONDS, default 60).
// Runs on a private Xvfb; needs Xvfb, cwebp (webp) and vips (libvips-tools).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/Monitoring.h"
#include "monitor/ScreenshotEncoder.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "platform/fake/RecordingShell.h"
#include "platform/x11/X11InputSource.h"
#include "platform/x11/X11ScreenCapturer.h"
#include "store/Accounts.h"
#include "store/Sessions.h"
#include "support/XvfbServer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

kelvora::test::XvfbServer& server() {
    static kelvora::test::XvfbServer s;
    return s;
}

/// Draws a busy frame (gradients, blocks, lines) on the root window, so the encoders have work.
void drawFrame() {
    Display* d = XOpenDisplay(server().name().c_str());
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (int y = 0; y < 1080; y += 4) {
        for (int x = 0; x < 1920; x += 64) {
            const unsigned long r = static_cast<unsigned long>((x * 255) / 1920);
            const unsigned long g = static_cast<unsigned long>((y * 255) / 1080);
            const unsigned long b = static_cast<unsigned long>(((x + y) * 7) % 256);
            XSetForeground(d, gc, (r << 16) | (g << 8) | b);
            XFillRectangle(d, root, gc, x, y, 64, 4);
        }
    }
    XSetForeground(d, gc, 0x202020);
    for (int i = 0; i < 400; ++i) {
        XDrawLine(d, root, gc, (i * 37) % 1920, (i * 91) % 1080, (i * 53) % 1920, (i * 17) % 1080);
    }
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
}

kelvora::ports::RgbaImage& frame() {
    static kelvora::ports::RgbaImage image = [] {
        drawFrame();
        kelvora::platform::X11ScreenCapturer capturer(server().name());
        auto monitors = capturer.monitors();
        return *capturer.capture(monitors->front());
    }();
    return image;
}

std::string ppm() {
    const auto& f = frame();
    std::string out = "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
    out.reserve(out.size() + f.pixels.size() / 4 * 3);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
        out.push_back(static_cast<char>(f.pixels[i]));
        out.push_back(static_cast<char>(f.pixels[i + 1]));
        out.push_back(static_cast<char>(f.pixels[i + 2]));
    }
    return out;
}

/// Runs `argv` with `input` on its standard input (output discarded); true when it exited with 0.
bool run(const std::vector<std::string>& args, const std::string& input) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        return false;
    }
    std::size_t off = 0;
    while (off < input.size()) {
        const ssize_t n = write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) {
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long rssKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_CaptureToBase64_Ours(benchmark::State& state) {
    (void)frame();
    kelvora::platform::X11ScreenCapturer capturer(server().name());
    const auto monitor = capturer.monitors()->front();
    (void)kelvora::monitor::encodeScreenshot(*capturer.capture(monitor));  // warm-up
    const long before = rssKb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto image = capturer.capture(monitor);
        auto text = kelvora::monitor::encodeScreenshot(*image);
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.counters["base64_bytes"] = static_cast<double>(bytes);
    state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
    state.counters["shared_memory"] = capturer.usedSharedMemory() ? 1 : 0;
}
BENCHMARK(BM_CaptureToBase64_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_CaptureToBase64_CwebpPipe(benchmark::State& state) {
    const std::string input = ppm();
    for (auto _ : state) {
        if (!run({"cwebp", "-quiet", "-q", "75", "-resize", "800", "450", "-o", "/dev/null", "--", "-"},
                 input)) {
            state.SkipWithError("cwebp failed (package webp)");
            return;
        }
    }
}
BENCHMARK(BM_CaptureToBase64_CwebpPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_CaptureToBase64_VipsThumbnail(benchmark::State& state) {
    const std::string path = "/dev/shm/kelvora-bench-frame-" + std::to_string(getpid()) + ".ppm";
    { std::ofstream(path, std::ios::binary) << ppm(); }
    const std::string out = "/dev/shm/kelvora-bench-out-" + std::to_string(getpid()) + ".webp[Q=75]";
    for (auto _ : state) {
        if (!run({"vips", "thumbnail", path, out, "800", "--height", "600"}, "")) {
            state.SkipWithError("vips thumbnail failed (package libvips-tools)");
            break;
        }
    }
    std::remove(path.c_str());
    std::remove(out.substr(0, out.find('[')).c_str());
}
BENCHMARK(BM_CaptureToBase64_VipsThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// The main thread's part of one shot: the capture task's database checks and hand-off.
void BM_MainThreadBlockPerShot(benchmark::State& state) {
    namespace store = kelvora::store;
    const std::string dir = "/tmp/kelvora-bench-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string path = dir + "/auth_v2.db";
    kelvora::platform::FakeClock clock;
    kelvora::platform::MemoryCredentialStore credentials;
    store::StoreContext context{clock, credentials};
    {
        auto c = store::init_db(path, context);
        store::User user{"u-1", "Ada", "ada@example.org", "token", std::nullopt, {}, "p1"};
        store::Project project;
        project.id = "p1";
        user.projects = {project};
        (void)store::replace_user_and_projects(*c, user);
        (void)store::start_session(*c, "p1", store::kTypeProject, 0, std::nullopt);
    }
    std::mutex dbMutex;
    kelvora::platform::RecordingShell shell;
    kelvora::monitor::Monitoring monitoring(
        kelvora::monitor::MonitorContext{
            shell,
            clock,
            [&] { return std::unique_lock(dbMutex); },
            [&](const std::unique_lock<std::mutex>&) { return store::Connection::open(path, context); },
            [] { return std::make_unique<kelvora::platform::X11ScreenCapturer>(server().name()); },
            nullptr,
            nullptr,
        },
        {});
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        monitoring.captureTask();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        worst = std::max(worst, ms);
        state.PauseTiming();
        monitoring.waitForWorker();
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = worst;
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_MainThreadBlockPerShot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

/// A child process that moves the pointer by one pixel a millisecond for `seconds`.
pid_t startMotion(double seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        Display* d = XOpenDisplay(server().name().c_str());
        auto next = Clock::now();
        const auto end =
            next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        int direction = 1;
        for (int i = 0; Clock::now() < end; ++i) {
            if (i % 500 == 0) {
                direction = -direction;
            }
            XTestFakeRelativeMotionEvent(d, direction, 0, 0);
            XFlush(d);
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
        XCloseDisplay(d);
        _exit(0);
    }
    return pid;
}

double listenerSeconds() {
    const char* value = std::getenv("KELVORA_BENCH_LISTENER_SECONDS");
    return value != nullptr ? std::atof(value) : 60.0;
}

void listenerRun(benchmark::State& state, bool tracking) {
    std::atomic<long> events{0};
    kelvora::platform::X11InputSource::Options options;
    options.display = server().name();
    options.wantsMotion = [tracking] { return tracking; };
    kelvora::platform::X11InputSource listener(options);
    (void)listener.start([&](const kelvora::ports::InputEvent&) { events.fetch_add(1); });
    std::this_thread::sleep_for(300ms);
    const double seconds = listenerSeconds();
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const long switchesBefore = contextSwitches();
        const auto start = Clock::now();
        const pid_t child = startMotion(seconds);
        int status = 0;
        waitpid(child, &status, 0);
        std::this_thread::sleep_for(100ms);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["cpu_percent_of_one_core"] = 100.0 * (cpuSeconds() - cpuBefore) / wall;
        // The benchmark's own thread switches once or twice while it waits for the child.
        state.counters["wakeups_per_s"] = static_cast<double>(contextSwitches() - switchesBefore) / wall;
        state.counters["delivered_per_s"] = static_cast<double>(events.exchange(0)) / wall;
    }
    listener.stop();
}

void BM_ListenerAt1kHzWhileTracking(benchmark::State& state) {
    listenerRun(state, true);
}
BENCHMARK(BM_ListenerAt1kHzWhileTracking)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ListenerAt1kHzWithoutTimer(benchmark::State& state) {
    listenerRun(state, false);
}
BENCHMARK(BM_ListenerAt1kHzWithoutTimer)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!server().running()) {
        std::fprintf(stderr, "bench_monitor: Xvfb is not available\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
