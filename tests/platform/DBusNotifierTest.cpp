#include "platform/linux/DBusNotifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestServices.h"

// The notifier against a real bus daemon of the test's own and the test notification service
// (tests/support/notification_service.py) on it.
namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

/// The main thread of the test: handlers posted by the notifier wait here until the test runs them.
class MainQueue {
public:
    DBusNotifier::Poster poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            m_cv.notify_all();
        };
    }
    /// Runs the first posted task, waiting up to `timeout` for one; false when none came.
    bool runOne(std::chrono::milliseconds timeout) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_for(lock, timeout, [&] { return !m_tasks.empty(); })) {
                return false;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
};

class DBusNotifierTest : public testing::Test {
protected:
    void SetUp() override {
        ChildProcess::Options bus;
        bus.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
        m_bus = std::make_unique<ChildProcess>(std::move(bus));
        m_address = m_bus->waitForLine("unix:", 10s);
        ASSERT_FALSE(m_address.empty()) << m_bus->stderrText();
        m_env.emplace("DBUS_SESSION_BUS_ADDRESS", m_address);
    }

    /// Starts the notification service on the test's bus (`silent`: it never answers).
    ChildProcess& startService(bool silent = false) {
        ChildProcess::Options options;
        options.argv = {"/usr/bin/python3", KELVORA_NOTIFICATION_SERVICE};
        options.pipeInput = true;
        if (silent) {
            options.argv.emplace_back("--silent");
        }
        options.env["DBUS_SESSION_BUS_ADDRESS"] = m_address;
        m_service = std::make_unique<ChildProcess>(std::move(options));
        EXPECT_NE(m_service->waitForLine("notifications: ready", 10s), "") << m_service->stderrText();
        return *m_service;
    }

    /// The next notification the service received, as JSON (null after a time-out).
    nlohmann::json nextShown() {
        std::vector<std::string> shown;
        const auto collect = [&] {
            shown.clear();
            for (const auto& line : m_service->stdoutLines()) {
                if (line.rfind("notify: ", 0) == 0) {
                    shown.push_back(line.substr(8));
                }
            }
            return shown.size() > m_seen;
        };
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!collect() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (shown.size() <= m_seen) {
            return nullptr;
        }
        return nlohmann::json::parse(shown[m_seen++]);
    }

    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_service;
    std::string m_address;
    std::size_t m_seen = 0;
    std::optional<test::ScopedEnv> m_env;
    MainQueue m_main;
};

TEST_F(DBusNotifierTest, SendsTheNotificationAndRunsTheChosenActionOnTheMainThread) {
    startService();
    DBusNotifier notifier("Kelvora", "ai.brantel.kelvora", "ai.brantel.kelvora", m_main.poster());
    std::string chosen;
    notifier.notify({"Break over", "Back to work on Website", {{"resume", "Resume"}}, ""},
                    [&](const std::string& id) { chosen = id; });

    const auto shown = nextShown();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["app_name"], "Kelvora");
    EXPECT_EQ(shown["app_icon"], "ai.brantel.kelvora");
    EXPECT_EQ(shown["summary"], "Break over");
    EXPECT_EQ(shown["body"], "Back to work on Website");
    EXPECT_EQ(shown["actions"], nlohmann::json::array({"resume", "Resume"}));
    EXPECT_EQ(shown["hints"]["desktop-entry"], "ai.brantel.kelvora");
    EXPECT_EQ(shown["replaces_id"], 0);

    m_service->writeInput("invoke " + std::to_string(shown["id"].get<int>()) + " resume\n");
    ASSERT_TRUE(m_main.runOne(10s)) << "the action handler was not posted";
    EXPECT_EQ(chosen, "resume");
    // The service reported the notification closed: a second report of the action goes nowhere.
    ASSERT_NE(m_service->waitForLine("done: invoke", 10s), "");
    m_service->writeInput("invoke " + std::to_string(shown["id"].get<int>()) + " resume\n");
    const auto done = [&] {
        std::size_t count = 0;
        for (const auto& line : m_service->stdoutLines()) {
            count += line.rfind("done: ", 0) == 0 ? 1U : 0U;
        }
        return count;
    };
    for (int i = 0; i < 500 && done() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(done(), 2u);
    EXPECT_FALSE(m_main.runOne(500ms));
}

TEST_F(DBusNotifierTest, ANotificationWithTheSameTagReplacesTheShownOne) {
    startService();
    DBusNotifier notifier("Kelvora", "icon", "", m_main.poster());
    notifier.notify({"Timer not started", "Daily limit reached for this project", {}, "start-refused"});
    const auto first = nextShown();
    ASSERT_TRUE(first.is_object());
    EXPECT_FALSE(first["hints"].contains("desktop-entry"));
    notifier.notify({"Timer not started", "Weekly limit reached for this project", {}, "start-refused"});
    const auto second = nextShown();
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["replaces_id"], first["id"]);
    notifier.notify({"Other", "", {}, ""});
    const auto other = nextShown();
    ASSERT_TRUE(other.is_object());
    EXPECT_EQ(other["replaces_id"], 0);
}

TEST_F(DBusNotifierTest, WithoutAServiceItDropsTheNotificationAndTriesAgainNextTime) {
    DBusNotifier notifier("Kelvora", "icon", "", m_main.poster());
    notifier.notify({"Lost", "", {}, ""});
    startService();
    // Nothing of the first one arrives late; the next one is shown.
    notifier.notify({"Shown", "", {}, ""});
    const auto shown = nextShown();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["summary"], "Shown");
}

TEST_F(DBusNotifierTest, AHungServiceNeverHoldsTheCallerNorTheEnd) {
    startService(/*silent=*/true);
    const auto started = std::chrono::steady_clock::now();
    {
        DBusNotifier notifier("Kelvora", "icon", "", m_main.poster());
        for (int i = 0; i < 3; ++i) {
            notifier.notify({"Held " + std::to_string(i), "", {}, ""});
        }
        ASSERT_NE(m_service->waitForLine("notify-held: Held 2", 10s), "");
    }
    // Well below the call time-out: neither notify() nor the destructor waited for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(DBusNotifier::kCallTimeoutMs));
}

TEST_F(DBusNotifierTest, WithoutABusItLogsAndGoesOn) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvora-test-bus");
    DBusNotifier notifier("Kelvora", "icon", "", m_main.poster());
    notifier.notify({"Nowhere", "", {}, ""}, [](const std::string&) { FAIL() << "no action can come"; });
    EXPECT_FALSE(m_main.runOne(300ms));
}

}  // namespace
}  // namespace kelvora::platform
