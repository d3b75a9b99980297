// Screenshot pipeline and input listener figures, each side by side with its reference:
//  - capture to base64 of a 1920 x 1080 frame against `cwebp -q 75 -resize 800 450` (the frame as a
//    PPM through a pipe) and `vips thumbnail` (the frame as a PPM file in /dev/shm), same frame;
//  - how long the main thread is blocked per shot (the capture task's database checks and hand-off);
//  - the listener's CPU share under 1 kHz relative motion, and its wake-ups without a timer running
//    (KELVORA_BENCH_LISTENER_SECONDS, default 60), beside a loop that wakes for every event;
//  - memory of repeated captures through the monitoring layer returning to its level after the first.
// Runs on a private Xvfb; needs Xvfb, cwebp (webp) and vips (libvips-tools).
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/Monitoring.h"
#include "monitor/ScreenshotEncoder.h"
#include "platform/evdev/EvdevInputSource.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "platform/fake/RecordingShell.h"
#include "platform/x11/X11InputSource.h"
#include "platform/x11/X11ScreenCapturer.h"
#include "platform/x11/XErrorTrap.h"
#include "store/Accounts.h"
#include "store/Activity.h"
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

/// The monitoring layer over a fresh database with a user, a project and a running session, its
/// screenshots taken from the private X server.
class MonitoringRig {
public:
    MonitoringRig()
        : m_dir("/tmp/kelvora-bench-" + std::to_string(getpid())),
          m_path(m_dir + "/auth_v2.db"),
          m_context{m_clock, m_credentials} {
        namespace store = kelvora::store;
        std::system(("mkdir -p " + m_dir).c_str());
        auto c = store::init_db(m_path, m_context);
        store::User user{"u-1", "Ada", "ada@example.org", "token", std::nullopt, {}, "p1"};
        store::Project project;
        project.id = "p1";
        user.projects = {project};
        (void)store::replace_user_and_projects(*c, user);
        (void)store::start_session(*c, "p1", store::kTypeProject, 0, std::nullopt);
        m_monitoring = std::make_unique<kelvora::monitor::Monitoring>(
            kelvora::monitor::MonitorContext{
                m_shell,
                m_clock,
                [this] { return std::unique_lock(m_dbMutex); },
                [this](const std::unique_lock<std::mutex>&) {
                    return store::Connection::open(m_path, m_context);
                },
                [] { return std::make_unique<kelvora::platform::X11ScreenCapturer>(server().name()); },
                nullptr,
                nullptr,
            },
            kelvora::monitor::MonitorSettings{});
    }
    ~MonitoringRig() {
        m_monitoring.reset();
        std::system(("rm -rf " + m_dir).c_str());
    }
    MonitoringRig(const MonitoringRig&) = delete;
    MonitoringRig& operator=(const MonitoringRig&) = delete;

    kelvora::monitor::Monitoring& monitoring() { return *m_monitoring; }

    /// Screenshots queued so far.
    std::int64_t queued() {
        auto c = kelvora::store::Connection::open(m_path, m_context);
        auto shots = kelvora::store::get_pending_screenshots(*c);
        return shots ? static_cast<std::int64_t>(shots->size()) : -1;
    }

private:
    std::string m_dir;
    std::string m_path;
    kelvora::platform::FakeClock m_clock;
    kelvora::platform::MemoryCredentialStore m_credentials;
    kelvora::store::StoreContext m_context;
    std::mutex m_dbMutex;
    kelvora::platform::RecordingShell m_shell;
    std::unique_ptr<kelvora::monitor::Monitoring> m_monitoring;
};

/// The main thread's part of one shot: the capture task's database checks and hand-off.
void BM_MainThreadBlockPerShot(benchmark::State& state) {
    MonitoringRig rig;
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        rig.monitoring().captureTask();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        worst = std::max(worst, ms);
        state.PauseTiming();
        rig.monitoring().waitForWorker();
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_MainThreadBlockPerShot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

/// A value from /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long statusKb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

/// System V shared memory segments mapped into this process (a capturer keeps one).
int attachedSegments() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        count += line.find("/SYSV") != std::string::npos ? 1 : 0;
    }
    return count;
}

/// Memory across many shots through the monitoring layer (capture, scale, encode, queue), against
/// the resident size after the first shot, which holds the shared memory segment (one frame, kept
/// for reuse) and the libraries' set-up. Each shot's frame (8 MiB at 1920 x 1080) and the scaler's
/// buffers must be given back: the size may settle a little above the first shot's (allocator pools
/// and the database's caches) but must not climb with the number of shots.
void BM_MemoryAcrossShots(benchmark::State& state) {
    MonitoringRig rig;
    const auto shot = [&] {
        rig.monitoring().captureTask();
        rig.monitoring().waitForWorker();
    };
    const double frameKb = 1920.0 * 1080.0 * 4.0 / 1024.0;
    const long beforeFirst = statusKb("VmRSS");
    shot();
    const long first = statusKb("VmRSS");
    // From here VmHWM is the peak of the shots below.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long total = static_cast<long>(state.max_iterations);
    long shots = 0;
    long half = first;
    for (auto _ : state) {
        shot();
        if (++shots == total / 2) {
            half = statusKb("VmRSS");
        }
    }
    const long after = statusKb("VmRSS");
    state.counters["shots"] = static_cast<double>(shots);
    state.counters["queued"] = static_cast<double>(rig.queued());
    state.counters["rss_first_shot_mib"] = static_cast<double>(first) / 1024.0;
    state.counters["first_shot_setup_in_frames"] = static_cast<double>(first - beforeFirst) / frameKb;
    state.counters["growth_all_shots_in_frames"] = static_cast<double>(after - first) / frameKb;
    state.counters["growth_second_half_kib"] = static_cast<double>(after - half);
    state.counters["peak_over_first_in_frames"] = static_cast<double>(statusKb("VmHWM") - first) / frameKb;
    state.counters["shm_segments_mapped"] = attachedSegments();
}
BENCHMARK(BM_MemoryAcrossShots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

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

/// The reference the listener is measured against: the straightforward loop that waits on the
/// connection, wakes for every event as it arrives and reads the pointer after each batch under an
/// error trap (XIQueryPointer of the event's master), as the listener did before it gathered motion.
class WakePerEventListener {
public:
    explicit WakePerEventListener(std::atomic<long>& batches) : m_batches(batches) {
        m_wake = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~WakePerEventListener() {
        const std::uint64_t one = 1;
        (void)write(m_wake, &one, sizeof one);
        m_thread.join();
        close(m_wake);
    }
    WakePerEventListener(const WakePerEventListener&) = delete;
    WakePerEventListener& operator=(const WakePerEventListener&) = delete;

private:
    void run() {
        Display* d = XOpenDisplay(server().name().c_str());
        int opcode = 0;
        int event = 0;
        int error = 0;
        XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
        int major = 2;
        int minor = 2;
        XIQueryVersion(d, &major, &minor);
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        for (const int type : {XI_RawKeyPress, XI_RawButtonPress, XI_RawMotion}) {
            bits.at(static_cast<std::size_t>(type / 8)) |= static_cast<unsigned char>(1U << (type % 8));
        }
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XFlush(d);
        for (;;) {
            std::array<pollfd, 2> fds{{{m_wake, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), XQLength(d) > 0 ? 0 : -1) < 0 ||
                (fds[0].revents & POLLIN) != 0) {
                break;
            }
            int master = -1;
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
                    if (e.xcookie.evtype == XI_RawMotion) {
                        master = static_cast<const XIRawEvent*>(e.xcookie.data)->deviceid;
                    }
                    XFreeEventData(d, &e.xcookie);
                }
            }
            if (master < 0) {
                continue;
            }
            Window root = 0;
            Window child = 0;
            double x = 0;
            double y = 0;
            double winX = 0;
            double winY = 0;
            XIButtonState buttons{};
            XIModifierState modifiers{};
            XIGroupState group{};
            {
                kelvora::platform::x11::XErrorTrap trap(d);
                XIQueryPointer(d, master, DefaultRootWindow(d), &root, &child, &x, &y, &winX, &winY, &buttons,
                               &modifiers, &group);
                (void)trap.caught();
            }
            if (buttons.mask != nullptr) {
                XFree(buttons.mask);
            }
            m_batches.fetch_add(1);
        }
        XCloseDisplay(d);
    }

    std::atomic<long>& m_batches;
    int m_wake = -1;
    std::thread m_thread;
};

/// The listener figures of each run, for the side-by-side line printed at the end.
struct ListenerFigures {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};
std::map<std::string, ListenerFigures>& listenerFigures() {
    static std::map<std::string, ListenerFigures> figures;
    return figures;
}

/// A child process that writes one pixel of relative motion a millisecond for `seconds` into the
/// kernel-event pipe `path`, as a 1 kHz mouse's device would deliver it.
pid_t startDeviceMotion(double seconds, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        auto next = Clock::now();
        const auto end =
            next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        int direction = 1;
        for (int i = 0; Clock::now() < end; ++i) {
            if (i % 500 == 0) {
                direction = -direction;
            }
            timeval now{};
            gettimeofday(&now, nullptr);
            std::array<input_event, 2> report{};
            for (auto& e : report) {
                e.input_event_sec = now.tv_sec;
                e.input_event_usec = now.tv_usec;
            }
            report[0].type = EV_REL;
            report[0].code = REL_X;
            report[0].value = direction;
            report[1].type = EV_SYN;
            report[1].code = SYN_REPORT;
            (void)write(fd, report.data(), sizeof report);
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
        close(fd);
        _exit(0);
    }
    return pid;
}

/// Moves the pointer at 1 kHz for the configured span while `listener` runs; records its figures.
/// `startMotion` starts the child process that moves it (the X server's pointer by default).
void measureListener(benchmark::State& state, const std::string& name, std::atomic<long>& delivered,
                     const std::function<pid_t(double)>& moveFor = startMotion) {
    std::this_thread::sleep_for(300ms);
    const double seconds = listenerSeconds();
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const long switchesBefore = contextSwitches();
        const auto start = Clock::now();
        const pid_t child = moveFor(seconds);
        int status = 0;
        waitpid(child, &status, 0);
        std::this_thread::sleep_for(100ms);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const ListenerFigures figures{100.0 * (cpuSeconds() - cpuBefore) / wall,
                                      static_cast<double>(contextSwitches() - switchesBefore) / wall};
        listenerFigures()[name] = figures;
        state.counters["cpu_percent_of_one_core"] = figures.cpuPercent;
        // The benchmark's own thread switches once or twice while it waits for the child.
        state.counters["wakeups_per_s"] = figures.wakeupsPerSecond;
        state.counters["delivered_per_s"] = static_cast<double>(delivered.exchange(0)) / wall;
    }
}

void listenerRun(benchmark::State& state, bool tracking) {
    std::atomic<long> events{0};
    kelvora::platform::X11InputSource::Options options;
    options.display = server().name();
    options.wantsMotion = [tracking] { return tracking; };
    kelvora::platform::X11InputSource listener(options);
    (void)listener.start([&](const kelvora::ports::InputEvent&) { events.fetch_add(1); });
    measureListener(state, tracking ? "ours" : "ours_without_timer", events);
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

/// The kernel-device reader under the same 1 kHz motion, from a pipe standing in for the mouse.
void BM_EvdevReaderAt1kHzWhileTracking(benchmark::State& state) {
    char folder[] = "/tmp/kelvora-bench-evdev.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const std::string device = std::string(folder) + "/event0";
    mkfifo(device.c_str(), 0600);
    std::atomic<long> events{0};
    kelvora::platform::EvdevInputSource::Options options;
    options.folder = folder;
    kelvora::platform::EvdevInputSource reader(options);
    (void)reader.start([&](const kelvora::ports::InputEvent&) { events.fetch_add(1); });
    measureListener(state, "evdev", events,
                    [&](double seconds) { return startDeviceMotion(seconds, device); });
    reader.stop();
    unlink(device.c_str());
    rmdir(folder);
}
BENCHMARK(BM_EvdevReaderAt1kHzWhileTracking)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ListenerAt1kHz_WakePerEvent(benchmark::State& state) {
    std::atomic<long> batches{0};
    WakePerEventListener listener(batches);
    measureListener(state, "wake_per_event", batches);
}
BENCHMARK(BM_ListenerAt1kHz_WakePerEvent)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

/// One line comparing the listener with the wake-per-event loop, from this run's figures.
void printListenerRatio() {
    const auto& figures = listenerFigures();
    const auto ours = figures.find("ours");
    const auto naive = figures.find("wake_per_event");
    if (ours == figures.end() || naive == figures.end()) {
        return;
    }
    std::printf(
        "listener at 1 kHz: CPU %.2f %% of a core vs %.2f %% waking per event (x%.1f less); "
        "%.0f vs %.0f context switches/s (x%.1f fewer)\n",
        ours->second.cpuPercent, naive->second.cpuPercent,
        naive->second.cpuPercent / std::max(ours->second.cpuPercent, 0.001), ours->second.wakeupsPerSecond,
        naive->second.wakeupsPerSecond,
        naive->second.wakeupsPerSecond / std::max(ours->second.wakeupsPerSecond, 0.001));
    if (const auto evdev = figures.find("evdev"); evdev != figures.end()) {
        std::printf(
            "kernel-device reader at 1 kHz: CPU %.2f %% of a core vs %.2f %% for the X11 listener (x%.2f); "
            "%.0f vs %.0f context switches/s\n",
            evdev->second.cpuPercent, ours->second.cpuPercent,
            evdev->second.cpuPercent / std::max(ours->second.cpuPercent, 0.001),
            evdev->second.wakeupsPerSecond, ours->second.wakeupsPerSecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!server().running()) {
        std::fprintf(stderr, "bench_monitor: Xvfb is not available\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printListenerRatio();
    benchmark::Shutdown();
    return 0;
}
