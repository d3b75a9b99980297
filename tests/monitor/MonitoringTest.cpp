#include "monitor/Monitoring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/fake/RecordingShell.h"
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Sessions.h"
#include "store/StoreFixture.h"

namespace kelvora::monitor {
namespace {

using namespace std::chrono_literals;

class FakeCapturer final : public ports::ScreenCapturer {
public:
    explicit FakeCapturer(std::function<void()> during) : m_during(std::move(during)) {}
    common::Result<std::vector<ports::MonitorInfo>> monitors() override {
        return std::vector<ports::MonitorInfo>{{"screen", 0, 0, 1920, 1080, true}};
    }
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& m) override {
        if (m_during) {
            m_during();
        }
        ports::RgbaImage image{m.width, m.height, {}};
        image.pixels.assign(static_cast<std::size_t>(m.width * m.height * 4), 200);
        return image;
    }

private:
    std::function<void()> m_during;
};

class FakeActiveWindow final : public ports::ActiveWindow {
public:
    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds /*timeout*/) override {
        if (during) {
            during();
        }
        return info;
    }
    ports::ActiveWindowInfo info{"Firefox", "Inbox \x1b[31m\nmail", 42, 100};
    std::function<void()> during;
};

class FakeBrowser final : public ports::BrowserUrl {
public:
    std::optional<std::string> addressFor(const ports::ActiveWindowInfo& window,
                                          std::chrono::milliseconds timeout) override {
        return pageFor(window, timeout).address;
    }
    ports::BrowserPage pageFor(const ports::ActiveWindowInfo& window,
                               std::chrono::milliseconds /*timeout*/) override {
        seenTitle = window.title;
        if (privateWindow) {
            return {std::nullopt, true};
        }
        return {std::string("https://example.org/inbox"), false};
    }
    std::string seenTitle;
    bool privateWindow = false;
};

class MonitoringTest : public store::StoreFixture {
protected:
    void SetUp() override {
        auto c = initDb();
        store::User user{"u-1", "Ada", "ada@example.org", "token", std::nullopt, {}, "p1"};
        store::Project shots;
        shots.id = "p1";
        shots.name = "Shots";
        store::Project noShots;
        noShots.id = "p2";
        noShots.name = "No shots";
        noShots.screenshotsEnabled = false;
        user.projects = {shots, noShots};
        ASSERT_TRUE(store::replace_user_and_projects(c, user));
        ASSERT_TRUE(store::start_session(c, "p1", store::kTypeProject, 0, std::nullopt));
    }

    MonitorContext context() {
        return MonitorContext{
            m_shell,
            m_clock,
            [this] { return std::unique_lock(m_dbMutex); },
            [this](const std::unique_lock<std::mutex>&) {
                return store::Connection::open(m_path, m_context);
            },
            [this] { return std::make_unique<FakeCapturer>(m_duringCapture); },
            &m_window,
            &m_browser,
        };
    }

    store::Connection conn() { return openRaw(); }
    std::string activeUuid() {
        auto c = conn();
        auto s = store::get_active_session(c, "p1");
        return s && s->has_value() ? (*s)->uuid : std::string();
    }
    /// Ends the running session and starts the next one, as the tick's split does (under the lock).
    void split() {
        std::lock_guard lock(m_dbMutex);
        auto c = conn();
        ASSERT_TRUE(store::stop_session(c, "p1"));
        ASSERT_TRUE(store::start_session(c, "p1", store::kTypeProject, 0, std::nullopt));
    }

    std::mutex m_dbMutex;
    platform::RecordingShell m_shell;
    std::function<void()> m_duringCapture;
    FakeActiveWindow m_window;
    FakeBrowser m_browser;
};

TEST_F(MonitoringTest, ACaptureIsQueuedForTheSessionRunningWhenItIsWritten) {
    struct Case {
        const char* what;
        std::string currentProject;
        enum { Nothing, Split, Stop } during;
        int rows;
        bool newSession;
    };
    const Case cases[] = {
        {"plain capture", "p1", Case::Nothing, 1, false},
        {"screenshots disabled for the project", "p2", Case::Nothing, 0, false},
        {"session split while the shot was taken", "p1", Case::Split, 1, true},
        {"timer stopped while the shot was taken", "p1", Case::Stop, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto db = conn();
            db.db().exec("DELETE FROM pending_screenshots");
            ASSERT_TRUE(store::set_current_project_id(db, c.currentProject));
            ASSERT_TRUE(store::stop_all_active_sessions(db));
            ASSERT_TRUE(store::start_session(db, c.currentProject, store::kTypeProject, 0, std::nullopt));
        }
        const std::string before = activeUuid();
        m_duringCapture = [&] {
            if (c.during == Case::Split) {
                split();
            } else if (c.during == Case::Stop) {
                std::lock_guard lock(m_dbMutex);
                auto db = conn();
                ASSERT_TRUE(store::stop_all_active_sessions(db));
            }
        };
        Monitoring monitoring(context(), {});
        monitoring.captureTask();
        monitoring.waitForWorker();
        auto db = conn();
        ASSERT_EQ(count(db, "pending_screenshots"), c.rows);
        if (c.rows == 1) {
            auto shots = store::get_pending_screenshots(db);
            ASSERT_TRUE(shots);
            const std::string expected = c.newSession ? activeUuid() : before;
            EXPECT_EQ(shots->front().sessionUuid, expected);
            EXPECT_NE(shots->front().sessionUuid, c.newSession ? before : std::string());
            EXPECT_EQ(shots->front().timestamp, m_clock.nowMs());
            EXPECT_GT(shots->front().imageData.size(), 20u);
        }
    }
}

TEST_F(MonitoringTest, ASampleRecordsCleanTextsAndTheAddressForTheRunningSession) {
    Monitoring monitoring(context(), {});
    const std::string first = activeUuid();
    monitoring.samplePass();
    m_window.during = [&] { split(); };
    monitoring.samplePass();

    auto db = conn();
    auto logs = store::get_activity_logs_for_session(db, first);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(logs->front().appName, "Firefox");
    EXPECT_EQ(logs->front().windowTitle, "Inbox \\u001b[31m\\nmail");
    EXPECT_EQ(logs->front().url, "https://example.org/inbox");
    auto later = store::get_activity_logs_for_session(db, activeUuid());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->size(), 1u) << "the sample taken during the split belongs to the new session";
}

TEST_F(MonitoringTest, APrivateWindowIsSampledWithTheBrowsersNameOnly) {
    struct Case {
        const char* what;
        const char* application;
        const char* title;
        bool reportedPrivate;
    };
    const Case cases[] = {
        {"the extension reports it private", "Chromium", "Private Heron Page 9999 - Chromium", true},
        {"Firefox's title mark", "firefox", "Private Heron \u2014 Mozilla Firefox Private Browsing", false},
        {"Chromium's title mark", "Chromium", "Private Heron - Chromium (Incognito)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto db = conn();
            db.db().exec("DELETE FROM activity_logs");
        }
        m_window.info.appName = c.application;
        m_window.info.title = c.title;
        m_browser.privateWindow = c.reportedPrivate;
        Monitoring monitoring(context(), {});
        monitoring.samplePass();
        auto db = conn();
        auto logs = store::get_activity_logs_for_session(db, activeUuid());
        ASSERT_TRUE(logs);
        ASSERT_EQ(logs->size(), 1u);
        EXPECT_EQ(logs->front().appName, c.application);
        EXPECT_EQ(logs->front().windowTitle, "");
        EXPECT_EQ(logs->front().url, std::nullopt);
    }
}

TEST_F(MonitoringTest, NoSampleWithoutARunningSession) {
    {
        auto db = conn();
        ASSERT_TRUE(store::stop_all_active_sessions(db));
    }
    Monitoring monitoring(context(), {});
    monitoring.samplePass();
    auto db = conn();
    EXPECT_EQ(count(db, "activity_logs"), 0);
}

TEST(MonitoringTextTest, WindowTextsBecomeValidBoundedUtf8) {
    struct Case {
        std::string in;
        std::string out;
        std::size_t max;
    };
    const Case cases[] = {
        {"plain", "plain", 1024},
        {"tab\there\r\n", "tab\\there\\r\\n", 1024},
        {std::string("nul\0x", 5), "nul\\u0000x", 1024},
        {"caf\xE9", "caf\xEF\xBF\xBD", 1024},                            // Latin-1 byte: not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 1024},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1024},  // surrogate
        {"\xC2\x85next", "\\u0085next", 1024},                           // C1 control
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         1024},
        {"ab\xE2\x82\xAC", "ab", 4},  // the euro sign would not fit
        {std::string(5000, 'x'), std::string(1024, 'x'), 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanWindowText(c.in, c.max), c.out) << c.in;
    }
}

TEST(MonitoringLoopTest, ALoopIsNeverLostBetweenAStopAndAQuickStart) {
    // Each round stops and restarts tracking at about the moment the loop checks; afterwards a loop
    // must exist. Without the loop taking its flag back, some rounds leave none.
    platform::RecordingShell shell;
    platform::FakeClock clock;
    std::mutex dbMutex;
    MonitorContext context{shell,
                           clock,
                           [&] { return std::unique_lock(dbMutex); },
                           [](const std::unique_lock<std::mutex>&) -> common::Result<store::Connection> {
                               return common::Error{"no database"};
                           },
                           {},
                           nullptr,
                           nullptr};
    MonitorSettings settings;
    settings.captureInterval = 1ms;
    settings.captureCheck = 1ms;
    Monitoring monitoring(context, settings);
    auto tracking = std::make_shared<std::atomic<bool>>(true);
    auto running = std::make_shared<std::atomic<bool>>(false);
    monitoring.startCaptureLoop({tracking, running});
    for (int round = 0; round < 300; ++round) {
        tracking->store(false);
        std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
        tracking->store(true);
        monitoring.startCaptureLoop({tracking, running});
        std::this_thread::sleep_for(3ms);
        ASSERT_TRUE(running->load()) << "round " << round;
    }
    tracking->store(false);
    for (int i = 0; i < 200 && running->load(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(running->load()) << "the loop ends once tracking stays off";
}

}  // namespace
}  // namespace kelvora::monitor
