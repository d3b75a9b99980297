// Races every timer transition against the tick and checks, after each round, that the rows, the
// status command, the tray and the last "timer-active" tell the same story, and, all the while, that
// at most one session row is active.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "core/ServiceLink.h"
#include "service/RecordJson.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kRounds = 10;
constexpr int kOperationsPerThread = 40;
constexpr int kOperationThreads = 3;

class EngineStressTest : public EngineFixture {
protected:
    static store::User account(const std::string& uuid) {
        store::User u;
        u.uuid = uuid;
        u.name = uuid;
        u.email = uuid + "@example.test";
        u.token = "access-" + uuid;
        u.projects = {project("p1", "Alpha"), project("p2", "Beta", 2.0), project("p3", "Gamma")};
        u.currentProjectId = "p1";
        return u;
    }

    /// One random transition, as the interface, the tray or the service link would make it.
    void randomOperation(std::mt19937& rng) {
        switch (std::uniform_int_distribution<int>(0, 10)(rng)) {
            case 0:
            case 1:
                (void)call("start_timer");
                break;
            case 2:
                (void)call("stop_timer");
                break;
            case 3:
                m_app.onTrayMenu("stop_timer");
                break;
            case 4:
                (void)call("start_break",
                           {{"policyId", "pol"}, {"durationMinutes", 1}, {"targetName", "Tea"}});
                break;
            case 5:
            case 6: {
                static const char* const kProjects[] = {"p1", "p2", "p3", ""};
                (void)call("set_current_project",
                           {{"projectId", kProjects[std::uniform_int_distribution<int>(0, 3)(rng)]}});
                break;
            }
            case 7:
                (void)call("logout");
                break;
            case 8:
                (void)m_app.serviceLink().api().logout_and_fail("Token refresh failed");
                break;
            case 9:
            case 10: {
                const char* uuid = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? "user-a" : "user-b";
                (void)call("login", {{"user", service::toJson(account(uuid))}});
                break;
            }
        }
    }

    std::int64_t activeRows() {
        auto conn = db();
        return conn.db().execAndGet("SELECT count(*) FROM sessions WHERE is_active = 1").getInt64();
    }
};

TEST_F(EngineStressTest, TransitionsRacingTheTickKeepOneActiveRowAndOneStory) {
    ASSERT_TRUE(call("login", {{"user", service::toJson(account("user-a"))}}).ok());

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> mostActive{0};
    std::atomic<int> ticks{0};
    std::atomic<int> checks{0};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        stop = false;
        // The tick, with time running fast: splits at the ten-minute mark and the hour, breaks
        // ending, the daily limit of p2.
        std::thread ticker([&] {
            while (!stop) {
                m_clock.advance(37 * 1000);
                engine().tick();
                ++ticks;
            }
        });
        // A reader that watches the rows the whole time, as another process would.
        std::thread watcher([&] {
            while (!stop) {
                std::int64_t n = 0;
                try {
                    n = activeRows();
                } catch (const SQLite::Exception&) {
                    continue;  // busy beyond the time-out under load: look again
                }
                std::int64_t seen = mostActive.load();
                while (n > seen && !mostActive.compare_exchange_weak(seen, n)) {
                }
                ++checks;
            }
        });
        std::vector<std::thread> operators;
        for (int t = 0; t < kOperationThreads; ++t) {
            operators.emplace_back([&, seed = round * 100 + t] {
                std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
                for (int i = 0; i < kOperationsPerThread; ++i) {
                    randomOperation(rng);
                }
            });
        }
        for (auto& t : operators) {
            t.join();
        }
        stop = true;
        ticker.join();
        watcher.join();

        // Quiet now: everything published must match the rows.
        EXPECT_LE(mostActive.load(), 1) << "two sessions were active at once";
        const auto active = activeSessions();
        ASSERT_LE(active.size(), 1u);
        const bool running = !active.empty();
        EXPECT_EQ(*call("get_timer_status"), Json(running));
        const auto timerActive = m_shell.payloads("timer-active");
        ASSERT_FALSE(timerActive.empty());
        EXPECT_EQ(timerActive.back(), Json(running));
        EXPECT_EQ(activity().is_tracking.load(), running && active[0].projectType == "Project");
        const auto menu = m_shell.menus().back();
        const bool signedIn = call("check_auth")->is_object();
        bool stopEnabled = false;
        bool signedInMenu = false;
        for (const auto& item : menu) {
            stopEnabled = stopEnabled || (item.id == "stop_timer" && item.enabled);
            signedInMenu = signedInMenu || item.id == "logout";
        }
        EXPECT_EQ(signedInMenu, signedIn);
        EXPECT_EQ(stopEnabled, running);
        if (!signedIn) {
            EXPECT_FALSE(running) << "nothing runs for nobody";
        }
        // A split after the round must leave one row running, not two.
        engine().tick();
        EXPECT_LE(activeRows(), 1);
    }
    std::cout << "[stress] rounds " << kRounds << ", operation threads " << kOperationThreads << " x "
              << kOperationsPerThread << " operations, ticks " << ticks << ", row checks " << checks
              << ", sessions " << sessions().size() << "\n";
}

}  // namespace
}  // namespace kelvora::core
