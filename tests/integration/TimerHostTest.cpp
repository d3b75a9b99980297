// The timer end to end: the real kelvora-headless binary against the local service (devservice, run
// in this process on a free loopback port), with the real secret service from
// scripts/with-test-services.sh.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "devservice/DevService.h"
#include "platform/PlatformFactory.h"
#include "support/HeadlessProcess.h"
#include "support/TempDir.h"
#include "support/TestServices.h"
#include "tray/VipsSupport.h"

namespace kelvora::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared by every ServicePeer: set as the service's admin token and sent as X-Admin-Token on the
// /admin requests that create accounts and seed sessions.
constexpr const char* kAdminToken = "timer-host-test-admin";

// Wall-clock milliseconds since the Unix epoch, the same scale as the start_time and end_time
// values the tests write into and read from the sessions table.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// A fixed-offset zone (hours, minutes and seconds east of UTC) in which the local time now is
/// `minuteOfHour`:00 past some hour.
std::string zoneWithLocalMinute(int minuteOfHour) {
    // Picks how far east of UTC local time must be so that the current UTC second of the hour
    // lands on minuteOfHour:00. The double modulo keeps the result in 0..3599, because a C++
    // remainder can be negative. Example: at 20:00 past the hour with minuteOfHour 30, east =
    // (1800 - 1200) % 3600 = 600, giving KLV-00:10:00. At 50:00 past with minuteOfHour 2, (120 -
    // 3000) % 3600 = -2880, plus 3600 gives 720, so twelve minutes east and local time is 02:00
    // past the next hour.
    const std::int64_t secondOfHour = (nowMs() / 1000) % 3600;
    const std::int64_t east = ((minuteOfHour * 60 - secondOfHour) % 3600 + 3600) % 3600;
    char zone[32];
    // The hour field stays 00 because east is always under an hour, and the minus sign places the
    // offset east under the POSIX rule.
    std::snprintf(zone, sizeof zone, "KLV-00:%02d:%02d", static_cast<int>(east / 60),
                  static_cast<int>(east % 60));
    return zone;
}

/// A fixed-offset zone in which it is around noon now, so "today" has room on both sides.
std::string noonZone() {
    // Only the hour is shifted, so local time lands somewhere from 12:00 to 12:59. Example: at
    // 20:xx UTC the offset is -8 and the zone is KLV+8, eight hours west, giving 12:xx. At 03:xx
    // UTC it is KLV-9, and at 12:xx UTC the offset is 0 and the string is KLV+0.
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's tm rather than a shared static one, so concurrent calls do not
    // overwrite each other.
    gmtime_r(&t, &utc);
    int offset = 12 - utc.tm_hour;  // local = utc + offset; POSIX zones count west as positive
    return "KLV" + std::string(offset > 0 ? "-" : "+") + std::to_string(std::abs(offset));
}

// Reads a probe credential through the real platform store and is true only when that read reports
// ok. Each timer test passes the result to KELVORA_NEEDS_SERVICE together with a description of
// what it requires.
bool secretServiceUsable() {
    auto platform = platform::makeSystemPlatform(kelvora::core::config::kBundleIdentifier);
    return platform.credentials->read("kelvora-probe", ports::CredentialStore::Kind::Access).ok();
}

/// The local service with its demo account, on a free port with its store in memory.
class ServicePeer {
public:
    /// `pinnedNowMs`: the service's clock stands still there (its local time is then UTC).
    explicit ServicePeer(std::optional<std::int64_t> pinnedNowMs = std::nullopt) {
        // Port 0 lets the service choose the port, which origin() then reports. With a pinned time
        // the clock lambda always returns that value and the zone offset is fixed at 0, so the
        // service treats that instant as UTC. Without it, the config's own clock and offset stay
        // as constructed.
        devservice::ServiceConfig c;
        c.port = 0;
        c.adminToken = kAdminToken;
        c.logRequests = false;
        if (pinnedNowMs) {
            c.clock = [ms = *pinnedNowMs] { return ms; };
            c.tzOffsetMinutes = 0;
        }
        m_service = std::make_unique<devservice::DevService>(c);
        // A failed start throws, so a test that builds a ServicePeer stops before sending requests
        // to a service that is not listening.
        if (auto started = m_service->start(); !started) {
            throw std::runtime_error("devservice did not start: " + started.message());
        }
        // An account of its own: tests running side by side share the keyring, whose items are keyed
        // by account id.
        static std::atomic<int> counter{0};
        // The process id plus a counter shared by all peers in this process keeps emails distinct
        // across concurrently running test processes. It also keeps them distinct across several
        // peers in one test, such as the per-case peers in the split test.
        m_email = "timer-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "@kelvora.test";
        httplib::Client client(origin());
        // The account must exist (status 201) before signedInUser or seedSessions refer to
        // m_email; any other status or a transport failure throws.
        auto created =
            client.Post("/admin/users", {{"X-Admin-Token", kAdminToken}},
                        json{{"email", m_email}, {"password", kPassword}}.dump(), "application/json");
        if (!created || created->status != 201) {
            throw std::runtime_error("creating the test account failed");
        }
    }

    std::string origin() const { return m_service->origin(); }

    /// Signs the demo account in as the interface does and assembles the user record the core's
    /// login command takes.
    json signedInUser(const std::string& currentProject) {
        // Mirrors a real sign-in: log in for access and refresh tokens, then list projects with
        // the bearer token and the desktop source header. Each failing step throws. The result
        // holds the account fields, both tokens, the list's results and the requested current
        // project id, and tests may edit it before handing it to the host's login command.
        httplib::Client client(origin());
        auto login = client.Post("/v1/auth/login", json{{"email", m_email}, {"password", kPassword}}.dump(),
                                 "application/json");
        if (!login || login->status != 200) {
            throw std::runtime_error("sign-in at the service failed");
        }
        json body = json::parse(login->body);
        // Converting to std::string throws if the response lacks the token, so a malformed reply
        // fails here rather than later inside the host.
        const std::string access = body["credentials"]["access"]["token"];
        auto projects = client.Get("/v1/desktop/projects?projectType=kelvora",
                                   {{"Authorization", "Bearer " + access}, {"x-app-source", "desktop"}});
        if (!projects || projects->status != 200) {
            throw std::runtime_error("project list failed");
        }
        return {{"uuid", body["account"]["id"]},
                {"name", body["account"]["name"]},
                {"email", body["account"]["email"]},
                {"token", access},
                {"refresh_token", body["credentials"]["refresh"]["token"]},
                {"projects", json::parse(projects->body)["results"]},
                {"current_project_id", currentProject}};
    }

    /// Sessions the service already holds for the demo account.
    void seedSessions(const json& sessions) {
        // Posts the sessions under m_email to the admin endpoint, and anything but 201 throws. The
        // weekly-limit test uses it so the service already counts worked hours before the host
        // signs in.
        httplib::Client client(origin());
        auto res =
            client.Post("/admin/sessions/today", {{"X-Admin-Token", kAdminToken}},
                        json{{"userEmail", m_email}, {"sessions", sessions}}.dump(), "application/json");
        if (!res || res->status != 201) {
            throw std::runtime_error("seeding sessions failed");
        }
    }

private:
    // Used both when creating the account and when signing in, so the two always match.
    static constexpr const char* kPassword = "timer-test-password";
    std::unique_ptr<devservice::DevService> m_service;
    std::string m_email;
};

// Fixture whose TempDir is the data directory for hosts started through launch. sql and rows open
// auth_v2.db inside it, so they only see those hosts and not hosts given their own TempDir.
class TimerHostTest : public ::testing::Test {
protected:
    // Starts the headless binary on the fixture's data dir, pointed at the peer, with TZ set (noon
    // by default). A first line carrying a tray counts as ready; if none arrives within 20 s it
    // throws with the process's stderr.
    std::unique_ptr<HeadlessProcess> launch(const ServicePeer& peer, const std::string& zone = noonZone()) {
        HeadlessProcess::Options o;
        o.dataDir = m_dir.path();
        o.origin = peer.origin();
        o.env["TZ"] = zone;
        auto host = std::make_unique<HeadlessProcess>(o);
        if (!host->waitFor([](const json& j) { return j.contains("tray"); }, 20s)) {
            throw std::runtime_error("host did not start: " + host->stderrText());
        }
        return host;
    }

    /// Signs in through the core's login command and waits for the rebuilt menu.
    json signIn(HeadlessProcess& host, ServicePeer& peer, const std::string& project) {
        // Counting lines before the call makes the wait below match only a tray emitted after
        // login, not the startup menu.
        const std::size_t mark = host.jsonLines().size();
        json answer = host.call("login", {{"user", peer.signedInUser(project)}});
        // Echoing the answer's own id makes this pass only when the reply holds nothing but that
        // id and an ok of null.
        EXPECT_EQ(answer, (json{{"id", answer["id"]}, {"ok", nullptr}}));
        auto menu = host.waitFor([](const json& j) { return j.contains("tray"); }, 5s, mark);
        // If no tray line arrives within 5 s, the result is an empty json, so later menu checks
        // fail instead of crashing.
        return menu ? (*menu)["tray"] : json();
    }

    /// The next event `name` from line `from` on; its index is stored in `at`.
    static std::optional<json> nextEvent(HeadlessProcess& host, const std::string& name, std::size_t from,
                                         std::chrono::milliseconds timeout = 10s) {
        // Returns only the matching line, not its position; callers recover the position with
        // indexOf to search past it.
        return host.waitFor([&](const json& j) { return j.value("event", "") == name; }, timeout, from);
    }

    // Scans from `from` for the first line equal to the given JSON and returns lines.size() when
    // none matches. Callers add 1 to the result to start the next search just after that line.
    static std::size_t indexOf(HeadlessProcess& host, const json& line, std::size_t from) {
        auto lines = host.jsonLines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == line) {
                return i;
            }
        }
        return lines.size();
    }

    void sql(const std::string& statements) {
        // The 5000 ms busy timeout lets these writes wait while the running host holds the
        // database locked, instead of failing at once.
        SQLite::Database db((m_dir / "auth_v2.db").string(), SQLite::OPEN_READWRITE, 5000);
        db.exec(statements);
    }

    // One sessions row as rows() reads it. end is empty while end_time is NULL, and keys, mice,
    // idle and deducted hold keyboard_events, mouse_events, idle_seconds and deducted_seconds.
    struct Row {
        std::string projectId;
        std::int64_t start;
        std::optional<std::int64_t> end;
        bool active;
        std::int64_t keys, mice, idle, deducted;
    };
    // The where text is pasted into the query as is, and the default "1" keeps every row. Ordering
    // by id keeps insertion order, which the idle checks rely on to treat the last row as the
    // newest.
    std::vector<Row> rows(const std::string& where = "1") {
        SQLite::Database db((m_dir / "auth_v2.db").string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(
            db,
            "SELECT project_id, start_time, end_time, is_active, keyboard_events, mouse_events, "
            "idle_seconds, deducted_seconds FROM sessions WHERE " +
                where + " ORDER BY id");
        std::vector<Row> out;
        while (q.executeStep()) {
            // Columns are read by position, so they must follow the order of the SELECT list.
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                           q.getColumn(2).isNull() ? std::nullopt : std::optional(q.getColumn(2).getInt64()),
                           q.getColumn(3).getInt() != 0, q.getColumn(4).getInt64(), q.getColumn(5).getInt64(),
                           q.getColumn(6).getInt64(), q.getColumn(7).getInt64()});
        }
        return out;
    }

    TempDir m_dir;
};

// Collects the id of each tray item in order, so a whole menu layout compares as one vector.
std::vector<std::string> ids(const json& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) {
        out.push_back(item["id"]);
    }
    return out;
}

// Drives one session through commands and raw input lines and checks the stored row. It then
// repeats start and stop through tray clicks, ending with the status reading false.
TEST_F(TimerHostTest, StartTickCountInputAndStopThroughCommandsAndTray) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    ServicePeer peer;
    auto host = launch(peer);
    auto first = host->waitFor([](const json& j) { return j.contains("tray"); });
    EXPECT_EQ(ids((*first)["tray"]), (std::vector<std::string>{"show", "status", "login", "quit"}));
    // Searching from 0 finds the earliest tick, which precedes sign-in and so shows the
    // placeholder time.
    auto signedOutTick = nextEvent(*host, "time-update", 0);
    ASSERT_TRUE(signedOutTick);
    EXPECT_EQ((*signedOutTick)["payload"]["time"], "--:--:--");

    json menu = signIn(*host, peer, "prj-website");
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"show", "status", "project_display", "start_timer",
                                                   "stop_timer", "logout", "quit"}));
    // Item 2 is project_display, whose text names the project chosen in signIn.
    EXPECT_EQ(menu[2]["text"], "Project: Website Redesign");

    std::size_t mark = host->jsonLines().size();
    EXPECT_EQ(host->call("start_timer")["ok"], nullptr);
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == true; }, 5s,
        mark));
    // Written to the host's stdin. The row read after stop must show 2 keyboard and 2 mouse events
    // from these six lines.
    for (const char* input :
         {R"({"input":{"type":"key"}})", R"({"input":{"type":"key"}})", R"({"input":{"type":"flags"}})",
          R"({"input":{"type":"move","dx":12,"dy":-8}})", R"({"input":{"type":"move","dx":10,"dy":9}})",
          R"({"input":{"type":"left"}})"}) {
        host->send(input);
    }
    // Two ticks after the input: the second one's heartbeat carries every count.
    mark = host->jsonLines().size();
    auto tick = nextEvent(*host, "time-update", mark);
    ASSERT_TRUE(tick);
    // Starting one past the first tick's index guarantees a distinct, later tick.
    tick = nextEvent(*host, "time-update", indexOf(*host, *tick, mark) + 1);
    ASSERT_TRUE(tick);
    EXPECT_EQ((*tick)["payload"]["projectId"], "prj-website");
    EXPECT_EQ((*tick)["payload"]["projectType"], "Project");
    // The display must have moved off zero by the second tick.
    EXPECT_NE((*tick)["payload"]["time"], "00:00:00");

    mark = host->jsonLines().size();
    EXPECT_EQ(host->call("stop_timer")["ok"], nullptr);
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == false; }, 5s,
        mark));
    // No filter is needed: the fixture's fresh data dir holds only this one session.
    auto sessions = rows();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].active);
    EXPECT_EQ(sessions[0].keys, 2);
    EXPECT_EQ(sessions[0].mice, 2);
    // With two ticks in between, the stored span must cover at least one second.
    EXPECT_GE(*sessions[0].end, sessions[0].start + 1000);

    // The tray's items run the same timer.
    mark = host->jsonLines().size();
    // Tray clicks arrive as menu lines. The rebuilt tray showing the stop item at index 4,
    // enabled, confirms the start took effect.
    host->send(R"({"menu":"start_timer"})");
    auto rebuilt = host->waitFor([](const json& j) { return j.contains("tray"); }, 5s, mark);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ((*rebuilt)["tray"][4], (json{{"id", "stop_timer"}, {"text", "Stop Timer"}, {"enabled", true}}));
    // get_timer_status answers with the running state as a bool under ok.
    EXPECT_EQ(host->call("get_timer_status")["ok"], true);
    mark = host->jsonLines().size();
    host->send(R"({"menu":"stop_timer"})");
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == false; }, 5s,
        mark));
    EXPECT_EQ(host->call("get_timer_status")["ok"], false);
    // Every host-based test ends by requiring finish() to return 0.
    EXPECT_EQ(host->finish(), 0);
}

// Each case sets local time to a chosen minute, inserts an active session begun some seconds ago,
// and expects the next ticks to close it and open exactly one new one. 601 s at minute 30 exceeds
// ten minutes without crossing the hour. 300 s at minute 2 began at minute 57, so it crosses the
// hour while staying under ten minutes.
TEST_F(TimerHostTest, RunningSessionSplitsAtTenMinutesAndAtTheLocalHour) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    struct Case {
        const char* what;
        int localMinuteNow;
        std::int64_t startedSecondsAgo;
    };
    const Case cases[] = {
        {"ten minutes within one hour", 30, 601},
        {"five minutes across the hour", 2, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServicePeer peer;
        // A TempDir per case gives each host an empty database; the fixture's m_dir, and so sql
        // and rows, would carry rows from the previous case.
        TempDir dir;
        HeadlessProcess::Options o;
        o.dataDir = dir.path();
        o.origin = peer.origin();
        o.env["TZ"] = zoneWithLocalMinute(c.localMinuteNow);
        HeadlessProcess host(o);
        ASSERT_TRUE(host.waitFor([](const json& j) { return j.contains("tray"); }, 20s));
        const std::size_t mark = host.jsonLines().size();
        ASSERT_EQ(host.call("login", {{"user", peer.signedInUser("prj-website")}})["ok"], nullptr);
        ASSERT_TRUE(host.waitFor([](const json& j) { return j.contains("tray"); }, 5s, mark));

        // As if the timer had been running for a while.
        const std::int64_t started = nowMs() - c.startedSecondsAgo * 1000;
        {
            // Written straight into the running host's database; the busy timeout covers the
            // host's own writes.
            SQLite::Database db((dir / "auth_v2.db").string(), SQLite::OPEN_READWRITE, 5000);
            db.exec(
                "INSERT INTO sessions (uuid, project_id, project_type, start_time, is_active, status) VALUES "
                "('running', 'prj-website', 'Project', " +
                std::to_string(started) + ", 1, 'pending')");
        }
        // Waiting for two ticks after the insert ensures at least one full tick saw the running
        // row.
        const std::size_t after = host.jsonLines().size();
        auto tick = nextEvent(host, "time-update", after);
        ASSERT_TRUE(tick);
        ASSERT_TRUE(nextEvent(host, "time-update", indexOf(host, *tick, after) + 1));

        SQLite::Database db((dir / "auth_v2.db").string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(
            db,
            "SELECT uuid, is_active, start_time FROM sessions WHERE project_id = 'prj-website' "
            "ORDER BY id");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), "running");
        // The original row keeps its uuid and is now inactive.
        EXPECT_EQ(q.getColumn(1).getInt(), 0) << "split";
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(1).getInt(), 1);
        // started + (secondsAgo - 1) * 1000 is the insert time minus one second. For 300 s that is
        // started + 299000, so the new active row must begin near the tick, not at the old start
        // and not at the hour boundary two minutes back.
        EXPECT_GT(q.getColumn(2).getInt64(), started + (c.startedSecondsAgo - 1) * 1000);
        EXPECT_FALSE(q.executeStep()) << "split once";
        EXPECT_EQ(host.finish(), 0);
    }
}

// Covers two scenarios: a daily limit reached while running, and a weekly limit already used up on
// the service side.
TEST_F(TimerHostTest, DailyAndWeeklyLimitsRefuseAndStopTheTimer) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    {
        // "Quick Limit" allows 36 seconds a day; 35 are already worked.
        ServicePeer peer;
        auto host = launch(peer);
        signIn(*host, peer, "prj-quick-limit");
        const std::int64_t now = nowMs();
        // From 100 s ago to 65 s ago adds 35 s to today's total, one second short of the limit.
        sql("INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, status) "
            "VALUES ('earlier', 'prj-quick-limit', 'Project', " +
            std::to_string(now - 100'000) + ", " + std::to_string(now - 65'000) + ", 0, 'pending')");
        std::size_t mark = host->jsonLines().size();
        EXPECT_EQ(host->call("start_timer")["ok"], nullptr);
        // The first tick adds a second, bringing the day to 36 s and triggering the limit.
        auto limit = nextEvent(*host, "limit-reached", mark);
        ASSERT_TRUE(limit);
        EXPECT_EQ((*limit)["payload"], "Daily limit reached for this project");
        // Searching from the limit line itself is enough, since that line is not a time-update.
        auto shown = nextEvent(*host, "time-update", indexOf(*host, *limit, mark));
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["payload"]["time"], "00:00:36")
            << "stopped at the first tick that reached the limit";
        // After the stop, the timer stays off and a new start is refused with the same message.
        EXPECT_EQ(host->call("get_timer_status")["ok"], false);
        EXPECT_EQ(host->call("start_timer")["error"], "Daily limit reached for this project");
        EXPECT_EQ(host->finish(), 0);
    }
    {
        // Customer Support allows 10 hours a week; the service already holds 10 hours of this week.
        const std::int64_t wednesdayNoon = 1'715'774'400'000;  // 2024-05-15 12:00 UTC
        // With the clock pinned, the seeded session from 11 hours to 1 hour before that instant
        // counts as 10 hours within one week, whenever the test runs.
        ServicePeer peer(wednesdayNoon);
        peer.seedSessions(json::array({{{"uuid", "worked-this-week"},
                                        {"projectId", "prj-support"},
                                        {"startTime", wednesdayNoon - 11 * 3'600'000},
                                        {"endTime", wednesdayNoon - 3'600'000}}}));
        json user = peer.signedInUser("prj-support");
        TempDir dir;
        HeadlessProcess::Options o;
        o.dataDir = dir.path();
        o.origin = peer.origin();
        // Its fresh data dir has no local sessions, so only the seeded service hours can put the
        // project at its limit.
        HeadlessProcess host(o);
        ASSERT_TRUE(host.waitFor([](const json& j) { return j.contains("tray"); }, 20s));
        ASSERT_EQ(host.call("login", {{"user", user}})["ok"], nullptr);
        // Refused at once, before any session starts.
        EXPECT_EQ(host.call("start_timer")["error"], "Weekly limit reached for this project");
        EXPECT_EQ(host.call("get_timer_status")["ok"], false);
        EXPECT_EQ(host.finish(), 0);
    }
}

// Here the weekly limit is reached mid-run, and the stored session's span is checked against the
// time that was left.
TEST_F(TimerHostTest, WeeklyLimitStopsTheRunningTimerAndRefusesTheNextStart) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    ServicePeer peer;
    auto host = launch(peer);
    // "Quick Limit" with only its weekly limit of 180 seconds, 175 of them worked as the service
    // counted them when the list was fetched: five more seconds of tracking reach it.
    json user = peer.signedInUser("prj-quick-limit");
    // Overrides the fetched project record: 0.05 h is a 180 s weekly limit and 175/3600 h is 175 s
    // already worked, leaving 5 s. Clearing the daily limit leaves the weekly one as the only
    // stop.
    for (auto& p : user["projects"]) {
        if (p["id"] == "prj-quick-limit") {
            p["dailyLimitHours"] = nullptr;
            p["weeklyLimitHours"] = 0.05;
            p["totalHoursThisWeek"] = 175.0 / 3600.0;
        }
    }
    std::size_t mark = host->jsonLines().size();
    ASSERT_EQ(host->call("login", {{"user", user}})["ok"], nullptr);
    ASSERT_TRUE(host->waitFor([](const json& j) { return j.contains("tray"); }, 5s, mark));
    mark = host->jsonLines().size();
    ASSERT_EQ(host->call("start_timer")["ok"], nullptr);
    // 20 s leaves room for the roughly five remaining seconds plus tick delays.
    auto limit = nextEvent(*host, "limit-reached", mark, 20s);
    ASSERT_TRUE(limit);
    EXPECT_EQ((*limit)["payload"], "Weekly limit reached for this project");
    EXPECT_EQ(host->call("get_timer_status")["ok"], false);
    auto tracked = rows("project_id = 'prj-quick-limit'");
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_FALSE(tracked[0].active);
    // The span must be close to the remaining 5 s, at least 4 s and at most 8 s, to allow for tick
    // timing.
    EXPECT_GE(*tracked[0].end - tracked[0].start, 4'000);
    EXPECT_LE(*tracked[0].end - tracked[0].start, 8'000);
    EXPECT_EQ(host->call("start_timer")["error"], "Weekly limit reached for this project");
    EXPECT_EQ(host->finish(), 0);
}

// A switch while running is refused when the target is at its daily limit, yet the switch is still
// applied: the timer stops, and the tray, check_auth and the next tick all name the new project.
TEST_F(TimerHostTest, SwitchingToAProjectAtItsLimitStopsTheTimerAndEveryoneAgreesOnTheProject) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    ServicePeer peer;
    auto host = launch(peer);
    signIn(*host, peer, "prj-website");
    // "Quick Limit" allows 36 seconds a day, all worked already.
    const std::int64_t now = nowMs();
    // From 100 s ago to 60 s ago is 40 s, already past the 36 s daily allowance.
    sql("INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, status) "
        "VALUES ('earlier', 'prj-quick-limit', 'Project', " +
        std::to_string(now - 100'000) + ", " + std::to_string(now - 60'000) + ", 0, 'pending')");
    ASSERT_EQ(host->call("start_timer")["ok"], nullptr);

    const std::size_t mark = host->jsonLines().size();
    // The call reports an error even though the checks below show the current project changed.
    EXPECT_EQ(host->call("set_current_project", {{"projectId", "prj-quick-limit"}})["error"],
              "Daily limit reached for this project");
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == false; }, 5s,
        mark));
    auto menu = host->waitFor([](const json& j) { return j.contains("tray"); }, 5s, mark);
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)["tray"][2]["text"], "Project: Quick Limit");
    // Index 3 is start_timer again, enabled, since nothing runs.
    EXPECT_EQ((*menu)["tray"][3], (json{{"id", "start_timer"}, {"text", "Start Timer"}, {"enabled", true}}));
    EXPECT_EQ(host->call("check_auth")["ok"]["current_project_id"], "prj-quick-limit");
    EXPECT_EQ(host->call("get_timer_status")["ok"], false);
    // Searching from the current end skips any tick emitted before the switch.
    auto tick = nextEvent(*host, "time-update", host->jsonLines().size());
    ASSERT_TRUE(tick);
    EXPECT_EQ((*tick)["payload"]["projectId"], "prj-quick-limit");
    EXPECT_EQ(host->finish(), 0);
}

// A zero-minute break ends on its first tick. The end event and notification name the project that
// was running when the break began, and only the notification's resume action restarts it.
TEST_F(TimerHostTest, BreakOverNotifiesAndItsResumeStartsTheProjectTheBreakWasTakenFrom) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    ServicePeer peer;
    auto host = launch(peer);
    signIn(*host, peer, "prj-website");
    ASSERT_EQ(host->call("start_timer")["ok"], nullptr);
    const std::size_t mark = host->jsonLines().size();
    ASSERT_EQ(
        host->call("start_break",
                   {{"policyId", "pol-stretch"}, {"durationMinutes", 0}, {"targetName", "Stretch"}})["ok"],
        nullptr);
    auto ended = nextEvent(*host, "break-ended", mark);
    ASSERT_TRUE(ended);
    EXPECT_EQ(
        (*ended)["payload"],
        (json{{"projectId", "prj-website"}, {"projectName", "Website Redesign"}, {"breakName", "Stretch"}}));
    auto note = host->waitFor([](const json& j) { return j.contains("notification"); }, 5s, mark);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["notification"]["title"], "Break over");
    EXPECT_EQ((*note)["notification"]["body"], "Stretch has ended. Resume tracking Website Redesign?");
    EXPECT_EQ((*note)["notification"]["actions"], (json::array({{{"id", "resume"}, {"label", "Resume"}}})));
    EXPECT_EQ(host->call("get_timer_status")["ok"], false) << "nothing starts by itself";

    // The action refers to the notification by the id it was shown with; resume is the only action
    // it offered.
    const std::size_t before = host->jsonLines().size();
    host->send(
        json{{"notification_action", {{"id", (*note)["notification"]["id"]}, {"action", "resume"}}}}.dump());
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == true; }, 5s,
        before));
    EXPECT_EQ(host->call("get_timer_status")["ok"], true);
    // Exactly one active row, on the project the break was taken from.
    auto active = rows("is_active = 1");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].projectId, "prj-website");
    EXPECT_EQ(host->finish(), 0);
}

// One host covers a break that ends at once, a counting-down break, the used break ids, and the
// four answers to an idle prompt.
TEST_F(TimerHostTest, BreaksEndOrCountDownAndIdleAnswersAreRecorded) {
    KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
    ServicePeer peer;
    auto host = launch(peer);
    signIn(*host, peer, "prj-website");
    ASSERT_EQ(host->call("start_timer")["ok"], nullptr);

    // A break of 0 minutes ends at the first tick.
    std::size_t mark = host->jsonLines().size();
    ASSERT_EQ(
        host->call("start_break",
                   {{"policyId", "pol-stretch"}, {"durationMinutes", 0}, {"targetName", "Stretch"}})["ok"],
        nullptr);
    ASSERT_TRUE(host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == true; }, 5s,
        mark));
    auto ended = host->waitFor(
        [](const json& j) { return j.value("event", "") == "timer-active" && j["payload"] == false; }, 5s,
        mark);
    ASSERT_TRUE(ended);
    // The tick after the inactive event still carries the break's payload with zero time left.
    auto shown = nextEvent(*host, "time-update", indexOf(*host, *ended, mark));
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["payload"], (json{{"time", "00:00:00"},
                                         {"projectType", "WorkBreakPolicy"},
                                         {"projectId", "pol-stretch"},
                                         {"targetName", "Stretch"}}));
    // nlohmann::json objects sort their keys, so the parsed comparison above cannot see key order.
    // This loop therefore scans the raw stdout text for the exact line.
    bool ordered = false;
    for (const auto& line : host->stdoutLines()) {
        ordered = ordered || line ==
                                 R"({"event":"time-update","payload":{"time":"00:00:00","projectType":)"
                                 R"("WorkBreakPolicy","projectId":"pol-stretch","targetName":"Stretch"}})";
    }
    EXPECT_TRUE(ordered) << "the payload keys keep their order";

    // A break of 15 minutes counts down.
    mark = host->jsonLines().size();
    ASSERT_EQ(
        host->call("start_break",
                   {{"policyId", "pol-coffee"}, {"durationMinutes", 15}, {"targetName", "Coffee"}})["ok"],
        nullptr);
    // Break ticks are told apart from work ticks by their projectType.
    auto isBreakTick = [](const json& j) {
        return j.value("event", "") == "time-update" && j["payload"]["projectType"] == "WorkBreakPolicy";
    };
    auto firstTick = host->waitFor(isBreakTick, 5s, mark);
    ASSERT_TRUE(firstTick);
    auto secondTick = host->waitFor(isBreakTick, 5s, indexOf(*host, *firstTick, mark) + 1);
    ASSERT_TRUE(secondTick);
    const std::string a = (*firstTick)["payload"]["time"];
    const std::string b = (*secondTick)["payload"]["time"];
    // The first tick shows the full 15 minutes or one second less, depending on when it fell.
    EXPECT_TRUE(a == "00:15:00" || a == "00:14:59") << a;
    EXPECT_LT(b, a);
    // Fixed-width zero-padded HH:MM:SS strings compare like times, so these string checks mean the
    // countdown fell by at most three seconds.
    EXPECT_GE(b, "00:14:57");
    // Both breaks taken count as used; a set makes the order irrelevant.
    json used = host->call("get_used_break_ids")["ok"];
    EXPECT_EQ(std::set<std::string>(used.begin(), used.end()),
              (std::set<std::string>{"pol-stretch", "pol-coffee"}));
    // Stopped before the idle cases, so the first case starts with nothing running.
    ASSERT_EQ(host->call("stop_timer")["ok"], nullptr);

    // The four answers to an idle gap of 120 seconds, each on the newest session of the project.
    struct Case {
        bool keep, resume;
    };
    // keep decides whether the 120 s stay counted (otherwise they are added to deducted_seconds),
    // and resume decides whether a new session starts. Idle seconds grow by 120 in all four cases.
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string("keep ") + (c.keep ? "true" : "false") + ", resume " +
                     (c.resume ? "true" : "false"));
        // Each case ends with stop_timer, so a row resumed in one case is the newest row the next
        // case acts on.
        const auto before = rows("project_id = 'prj-website'");
        ASSERT_FALSE(before.empty());
        mark = host->jsonLines().size();
        EXPECT_EQ(host->call("process_idle_choice",
                             {{"idleTime", 120}, {"keep", c.keep}, {"resume", c.resume}})["ok"],
                  nullptr);
        EXPECT_TRUE(host->waitFor(
            [](const json& j) {
                return j == json{{"window", "idle"}, {"action", "hide"}};
            },
            5s, mark));
        const auto after = rows("project_id = 'prj-website'");
        // Index before.size() - 1 picks the row that was newest before the call, even when resume
        // appended one after it.
        const Row& newest = after[before.size() - 1];
        EXPECT_EQ(newest.idle, before.back().idle + 120);
        EXPECT_EQ(newest.deducted, before.back().deducted + (c.keep ? 0 : 120));
        // Resume adds exactly one row and leaves the timer running; without it the row count is
        // unchanged.
        EXPECT_EQ(after.size(), before.size() + (c.resume ? 1 : 0));
        EXPECT_EQ(host->call("get_timer_status")["ok"], c.resume);
        // Once answered, no idle time is pending.
        EXPECT_EQ(host->call("get_idle_time")["ok"], nullptr);
        // Stopping must succeed even when nothing runs, so every case ends in the same state.
        ASSERT_EQ(host->call("stop_timer")["ok"], nullptr);
    }
    EXPECT_EQ(host->finish(), 0);
}

// Runs the binary only as an icon renderer, with no service or keyring, and checks each PNG's size
// and corner transparency.
TEST_F(TimerHostTest, RendersTrayIconsWithTheWorkedSizesAndTransparentCorners) {
    ASSERT_TRUE(tray::vipsops::initVips().ok());
    struct Case {
        std::string text;
        int width;
    };
    // Expected widths per text: the placeholder 140, a time 182, empty text 88; every icon is 40
    // pixels high.
    for (const auto& c : {Case{"--:--:--", 140}, Case{"00:00:00", 182}, Case{"", 88}}) {
        SCOPED_TRACE(c.text);
        const auto file = m_dir / "icon.png";
        HeadlessProcess::Options o;
        o.dataDir = m_dir / "unused";
        // The renderer writes to the given file and exits; on a nonzero status the assertion shows
        // its stderr.
        o.extraArgs = {"--render-icon", c.text, "--out", file.string()};
        HeadlessProcess render(o);
        ASSERT_EQ(render.finish(), 0) << render.stderrText();
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
        // Decoding back to RGBA lets the test read the alpha of single pixels.
        auto image = tray::vipsops::decodePngRgba(png);
        ASSERT_TRUE(image.ok()) << image.message();
        EXPECT_EQ((*image)->Xsize, c.width);
        EXPECT_EQ((*image)->Ysize, 40);
        auto pixels = tray::vipsops::toBytes(image->get());
        ASSERT_TRUE(pixels.ok());
        // Pixels are row-major RGBA, four bytes each with alpha last. For width 140, (4, 4) maps
        // to (4 * 140 + 4) * 4 + 3 = 2259.
        auto alpha = [&](int x, int y) {
            return (*pixels)[static_cast<std::size_t>((y * c.width + x) * 4 + 3)];
        };
        // All four corners must be fully transparent.
        for (auto [x, y] :
             {std::pair{0, 0}, std::pair{c.width - 1, 0}, std::pair{0, 39}, std::pair{c.width - 1, 39}}) {
            EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
        }
        // A point four pixels in from the top-left corner must be fully opaque.
        EXPECT_EQ(alpha(4, 4), 255);
    }
}

}  // namespace
}  // namespace kelvora::test
