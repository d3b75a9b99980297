#include "platform/evdev/EvdevInputSource.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/evdev/EvdevAccess.h"
#include "support/TempDir.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;
using ports::InputEvent;
using ports::InputEventType;

/// Totals of what the listener delivered (as in the X11 listener's tests).
struct Totals {
    int keys = 0;
    int modifiers = 0;
    int left = 0;
    int right = 0;
    int other = 0;
    int scrolls = 0;
    std::int64_t travelX = 0;
    std::int64_t travelY = 0;
    bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
    return out << "keys " << t.keys << ", modifiers " << t.modifiers << ", left " << t.left << ", right "
               << t.right << ", other " << t.other << ", scrolls " << t.scrolls << ", travel (" << t.travelX
               << ", " << t.travelY << ")";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The writing end of a device file that is a pipe, standing in for a kernel input device.
class FakeDevice {
public:
    FakeDevice(const std::filesystem::path& path) : m_path(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << path;
        }
    }
    ~FakeDevice() { close(); }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    /// Waits for the listener to open the device: the writing end opens once a reader is there.
    bool connect() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (m_fd < 0 && std::chrono::steady_clock::now() < deadline) {
            m_fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
        return m_fd >= 0;
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    /// Writes events stamped with `time` (now by default), each report ended by SYN_REPORT.
    void write(const std::vector<std::array<int, 3>>& events, std::optional<timeval> time = std::nullopt) {
        timeval at{};
        if (time) {
            at = *time;
        } else {
            gettimeofday(&at, nullptr);
        }
        std::vector<input_event> out;
        for (const auto& [type, code, value] : events) {
            input_event e{};
            e.input_event_sec = at.tv_sec;
            e.input_event_usec = at.tv_usec;
            e.type = static_cast<std::uint16_t>(type);
            e.code = static_cast<std::uint16_t>(code);
            e.value = value;
            out.push_back(e);
        }
        const auto bytes = static_cast<ssize_t>(out.size() * sizeof(input_event));
        ASSERT_EQ(::write(m_fd, out.data(), static_cast<std::size_t>(bytes)), bytes);
    }
    /// One press and release of `code`, each its own report.
    void tap(int code) {
        write({{EV_KEY, code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, code, 0}, {EV_SYN, SYN_REPORT, 0}});
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

class EvdevInputSourceTest : public ::testing::Test {
protected:
    void TearDown() override { m_source.reset(); }

    void startSource(std::function<bool()> wantsMotion = {}) {
        EvdevInputSource::Options options;
        options.folder = m_dir.path();
        options.wantsMotion = std::move(wantsMotion);
        options.folderRetryDelay = 50ms;
        m_source = std::make_unique<EvdevInputSource>(options);
        ASSERT_TRUE(m_source->start([this](const InputEvent& e) { record(e); }));
        ASSERT_TRUE(waitUntil([&] { return m_source->scanned(); }));
    }

    void record(const InputEvent& e) {
        std::lock_guard lock(m_mutex);
        switch (e.type) {
            case InputEventType::KeyDown:
                ++m_totals.keys;
                break;
            case InputEventType::FlagsChanged:
                ++m_totals.modifiers;
                break;
            case InputEventType::LeftMouseDown:
                ++m_totals.left;
                break;
            case InputEventType::RightMouseDown:
                ++m_totals.right;
                break;
            case InputEventType::OtherMouseDown:
                ++m_totals.other;
                break;
            case InputEventType::Scroll:
                ++m_totals.scrolls;
                break;
            case InputEventType::MouseMoved:
                m_totals.travelX += e.dx;
                m_totals.travelY += e.dy;
                if (e.dx + e.dy >= 20) {
                    ++m_counted;
                }
                break;
        }
        m_cv.notify_all();
    }

    Totals takeTotals() {
        std::lock_guard lock(m_mutex);
        const Totals t = m_totals;
        m_totals = {};
        m_counted = 0;
        return t;
    }
    int takeCounted() {
        std::lock_guard lock(m_mutex);
        const int c = m_counted;
        m_totals = {};
        m_counted = 0;
        return c;
    }

    /// Waits until the delivered totals equal `expected` (or a time-out); nothing more may follow.
    Totals waitForTotals(const Totals& expected) {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, 5s, [&] { return m_totals == expected; });
        }
        std::this_thread::sleep_for(60ms);
        return takeTotals();
    }

    test::TempDir m_dir;
    std::unique_ptr<EvdevInputSource> m_source;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Totals m_totals;
    int m_counted = 0;
};

TEST_F(EvdevInputSourceTest, DeliversKeysModifiersButtonsScrollAndMotionByKind) {
    FakeDevice keyboard(m_dir / "event0");
    FakeDevice mouse(m_dir / "event1");
    FakeDevice tablet(m_dir / "event2");
    startSource();
    ASSERT_TRUE(keyboard.connect());
    ASSERT_TRUE(mouse.connect());
    ASSERT_TRUE(tablet.connect());
    ASSERT_TRUE(waitUntil([&] { return m_source->openDevices() == 3; }));

    struct Case {
        const char* what;
        std::function<void()> act;
        Totals expected;
    };
    const std::vector<Case> cases = {
        {"key a", [&] { keyboard.tap(KEY_A); }, {.keys = 1}},
        {"keys a, b, Return",
         [&] { keyboard.tap(KEY_A), keyboard.tap(KEY_B), keyboard.tap(KEY_ENTER); },
         {.keys = 3}},
        {"left shift alone", [&] { keyboard.tap(KEY_LEFTSHIFT); }, {.modifiers = 1}},
        {"control, alt, super",
         [&] { keyboard.tap(KEY_LEFTCTRL), keyboard.tap(KEY_LEFTALT), keyboard.tap(KEY_LEFTMETA); },
         {.modifiers = 3}},
        {"button 1", [&] { mouse.tap(BTN_LEFT); }, {.left = 1}},
        {"button 3", [&] { mouse.tap(BTN_RIGHT); }, {.right = 1}},
        {"button 2", [&] { mouse.tap(BTN_MIDDLE); }, {.other = 1}},
        {"button 8 and 9", [&] { mouse.tap(BTN_SIDE), mouse.tap(BTN_EXTRA); }, {.other = 2}},
        {"wheel up, down, left, right",
         [&] {
             for (const auto& [code, value] :
                  {std::pair{REL_WHEEL, 1}, {REL_WHEEL, -1}, {REL_HWHEEL, -1}, {REL_HWHEEL, 1}}) {
                 // Kernels send the high-resolution value beside each detent: not a step of its own.
                 mouse.write({{EV_REL, code, value},
                              {EV_REL, code == REL_WHEEL ? REL_WHEEL_HI_RES : REL_HWHEEL_HI_RES, value * 120},
                              {EV_SYN, SYN_REPORT, 0}});
             }
         },
         {.scrolls = 4}},
        {"relative motion (30, -12)",
         [&] {
             mouse.write({{EV_REL, REL_X, 30}, {EV_REL, REL_Y, -12}, {EV_SYN, SYN_REPORT, 0}});
         },
         {.travelX = 30, .travelY = 12}},
        {"absolute motion (500, 500) to (540, 470)",
         [&] {
             tablet.write({{EV_ABS, ABS_X, 500}, {EV_ABS, ABS_Y, 500}, {EV_SYN, SYN_REPORT, 0}});
             tablet.write({{EV_ABS, ABS_X, 540}, {EV_ABS, ABS_Y, 470}, {EV_SYN, SYN_REPORT, 0}});
         },
         {.travelX = 40, .travelY = 30}},
        {"key repeats and releases",
         [&] {
             keyboard.write({{EV_KEY, KEY_A, 1},
                             {EV_SYN, SYN_REPORT, 0},
                             {EV_KEY, KEY_A, 2},
                             {EV_SYN, SYN_REPORT, 0},
                             {EV_KEY, KEY_A, 2},
                             {EV_SYN, SYN_REPORT, 0},
                             {EV_KEY, KEY_A, 0},
                             {EV_SYN, SYN_REPORT, 0}});
         },
         {.keys = 1}},
        {"touch contacts and tool proximity are no buttons",
         [&] {
             tablet.write({{EV_KEY, BTN_TOOL_FINGER, 1}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}});
             tablet.write({{EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_TOOL_FINGER, 0}, {EV_SYN, SYN_REPORT, 0}});
         },
         {}},
        {"a new touch restarts from where it lands",
         [&] {
             tablet.write({{EV_KEY, BTN_TOUCH, 1},
                           {EV_ABS, ABS_X, 100},
                           {EV_ABS, ABS_Y, 100},
                           {EV_SYN, SYN_REPORT, 0}});
             tablet.write({{EV_ABS, ABS_X, 110},
                           {EV_SYN, SYN_REPORT, 0},
                           {EV_KEY, BTN_TOUCH, 0},
                           {EV_SYN, SYN_REPORT, 0}});
             tablet.write({{EV_KEY, BTN_TOUCH, 1},
                           {EV_ABS, ABS_X, 900},
                           {EV_ABS, ABS_Y, 900},
                           {EV_SYN, SYN_REPORT, 0}});
             tablet.write({{EV_ABS, ABS_Y, 905},
                           {EV_SYN, SYN_REPORT, 0},
                           {EV_KEY, BTN_TOUCH, 0},
                           {EV_SYN, SYN_REPORT, 0}});
         },
         {.travelX = 10, .travelY = 5}},
        {"a dropped report is discarded up to the next report",
         [&] {
             mouse.write({{EV_REL, REL_X, 7},
                          {EV_SYN, SYN_DROPPED, 0},
                          {EV_REL, REL_X, 300},
                          {EV_KEY, BTN_LEFT, 1},
                          {EV_SYN, SYN_REPORT, 0},
                          {EV_REL, REL_Y, 9},
                          {EV_SYN, SYN_REPORT, 0}});
         },
         {.travelY = 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        takeTotals();
        c.act();
        EXPECT_EQ(waitForTotals(c.expected), c.expected);
    }
}

TEST_F(EvdevInputSourceTest, TheSameMotionCountsAlikeAt125HzAnd1kHz) {
    FakeDevice mouse(m_dir / "event0");
    startSource();
    ASSERT_TRUE(mouse.connect());
    // 600 pixels to the right in 0.3 s, once as 38 events of 16 px 8 ms apart (125 Hz), once as 300
    // events of 2 px 1 ms apart (1 kHz). The kernel stamps each report with the time the device sent
    // it, at the device's steady rate, however late it is read: so are these. A per-event threshold
    // of 20 would count neither.
    const auto move = [&](int events, int step, std::chrono::microseconds every) {
        takeCounted();
        timeval base{};
        gettimeofday(&base, nullptr);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i) {
            const long long us = base.tv_usec + static_cast<long long>(i) * every.count();
            const timeval stamp{base.tv_sec + static_cast<time_t>(us / 1'000'000),
                                static_cast<suseconds_t>(us % 1'000'000)};
            mouse.write({{EV_REL, REL_X, step}, {EV_SYN, SYN_REPORT, 0}}, stamp);
            next += every;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(100ms);
        return takeCounted();
    };
    const int slow = move(38, 16, 8000us);
    const int fast = move(300, 2, 1000us);
    EXPECT_GT(slow, 5);
    EXPECT_GT(fast, 5);
    EXPECT_NEAR(fast, slow, 0.4 * slow) << "125 Hz: " << slow << ", 1 kHz: " << fast;
    RecordProperty("counts", std::to_string(slow) + " / " + std::to_string(fast));
}

TEST_F(EvdevInputSourceTest, MotionIsDeliveredOnlyWhileWanted) {
    FakeDevice mouse(m_dir / "event0");
    std::atomic<bool> tracking{false};
    startSource([&] { return tracking.load(); });
    ASSERT_TRUE(mouse.connect());
    mouse.write({{EV_REL, REL_X, 50}, {EV_SYN, SYN_REPORT, 0}});
    mouse.tap(BTN_LEFT);
    EXPECT_EQ(waitForTotals({.left = 1}), Totals{.left = 1}) << "no motion while not wanted";

    tracking = true;
    m_source->refresh();
    std::this_thread::sleep_for(50ms);
    mouse.write({{EV_REL, REL_X, 50}, {EV_SYN, SYN_REPORT, 0}});
    EXPECT_EQ(waitForTotals({.travelX = 50}), Totals{.travelX = 50});
}

TEST_F(EvdevInputSourceTest, PicksUpDevicesThatAppearAndDropsThoseThatGo) {
    startSource();
    EXPECT_EQ(m_source->openDevices(), 0);
    EXPECT_FALSE(m_source->receiving());

    // Files that are not event devices are left alone.
    FakeDevice other(m_dir / "mouse0");
    FakeDevice keyboard(m_dir / "event4");
    ASSERT_TRUE(keyboard.connect()) << "a new device file is opened";
    EXPECT_TRUE(waitUntil([&] { return m_source->openDevices() == 1; }));
    keyboard.tap(KEY_Q);
    EXPECT_EQ(waitForTotals({.keys = 1}), Totals{.keys = 1});

    FakeDevice second(m_dir / "event5");
    ASSERT_TRUE(second.connect());
    EXPECT_TRUE(waitUntil([&] { return m_source->openDevices() == 2; }));

    // Removed: the file goes (udev) or its stream ends (a device unplugged).
    std::filesystem::remove(m_dir / "event5");
    EXPECT_TRUE(waitUntil([&] { return m_source->openDevices() == 1; }));
    keyboard.close();
    EXPECT_TRUE(waitUntil([&] { return m_source->openDevices() == 0; }));
    EXPECT_FALSE(m_source->receiving());
}

TEST_F(EvdevInputSourceTest, AMissingFolderIsLookedForAgain) {
    std::filesystem::path folder = m_dir / "input";
    EvdevInputSource::Options options;
    options.folder = folder;
    options.folderRetryDelay = 50ms;
    EvdevInputSource source(options);
    ASSERT_TRUE(source.start([this](const InputEvent& e) { record(e); }));
    std::this_thread::sleep_for(100ms);
    std::filesystem::create_directory(folder);
    FakeDevice mouse(folder / "event0");
    ASSERT_TRUE(mouse.connect());
    mouse.tap(BTN_RIGHT);
    EXPECT_EQ(waitForTotals({.right = 1}), Totals{.right = 1});
}

TEST_F(EvdevInputSourceTest, WithoutReadAccessAccessibilityIsNotGrantedAndSaysHowToGetIt) {
    // Root reads every file: the check runs in a child process as an ordinary user.
    std::filesystem::permissions(
        m_dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                          std::filesystem::perms::others_exec | std::filesystem::perms::others_read);
    FakeDevice keyboard(m_dir / "event0");
    ::chmod((m_dir / "event0").c_str(), 0600);
    const std::filesystem::path folder = m_dir.path();
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                std::_Exit(10);
            }
            EvdevInputSource::Options options;
            options.folder = folder;
            EvdevInputSource source(options);
            if (!source.start([](const InputEvent&) {})) {
                std::_Exit(11);
            }
            if (!waitUntil([&] { return source.scanned(); })) {
                std::_Exit(12);
            }
            if (source.deniedDevices() != 1 || source.openDevices() != 0) {
                std::_Exit(13);
            }
            const evdev::InputAccess access = evdev::inputAccess(&source, folder);
            if (access.granted || access.command != "sudo usermod -aG input $USER" ||
                access.reason.find("input group") == std::string::npos) {
                std::_Exit(14);
            }
            const evdev::InputAccess unstarted = evdev::inputAccess(nullptr, folder);
            std::_Exit(unstarted.granted || unstarted.command.empty() ? 15 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    // With read access (root here, or the owner) it is granted once a device is open.
    startSource();
    ASSERT_TRUE(keyboard.connect());
    ASSERT_TRUE(waitUntil([&] { return m_source->receiving(); }));
    EXPECT_TRUE(evdev::inputAccess(m_source.get(), m_dir.path()).granted);
}

TEST(EvdevAccessTest, AFolderWithoutDevicesIsNotGranted) {
    test::TempDir empty;
    const evdev::InputAccess access = evdev::inputAccess(nullptr, empty.path());
    EXPECT_FALSE(access.granted);
    EXPECT_NE(access.reason.find("No keyboard or mouse"), std::string::npos) << access.reason;
    EXPECT_TRUE(access.command.empty());
}

}  // namespace
}  // namespace kelvora::platform
