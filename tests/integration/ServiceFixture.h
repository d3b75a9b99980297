#pragma once

// Shared set-up of the service-link tests: the local service in-process on a free loopback port,
// the real kelvora-headless host pointed at it, the real secret service, and the host's database
// file for seeding and inspection.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/AppConfig.h"
#include "devservice/DevService.h"
#include "platform/PlatformFactory.h"
#include "ports/Clock.h"
#include "service/RecordJson.h"
#include "store/Accounts.h"
#include "store/Database.h"
#include "support/HeadlessProcess.h"
#include "support/TempDir.h"
#include "support/TestServices.h"

namespace kelvora::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kAdminToken = "service-link-test-admin";

inline std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline bool secretServiceUsable() {
    auto platform = platform::makeSystemPlatform(kelvora::core::config::kBundleIdentifier);
    return platform.credentials->read("kelvora-probe", ports::CredentialStore::Kind::Access).ok();
}

/// Polls `condition` every 50 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_NEEDS_SERVICE(secretServiceUsable(), "the secret service");
        startPeer();
        if (HasFatalFailure()) {
            return;
        }
        // An account of this test's own: tests running at the same time share the secret service,
        // where tokens are kept by account id.
        m_email = uniqueEmail("user");
        admin("POST", "/admin/users", {{"email", m_email}, {"password", kPassword}});
    }

    /// Lets a test suite change the service's settings before it starts.
    virtual void configure(devservice::ServiceConfig& /*config*/) {}

    /// Starts the service the test talks to: by default in this process. A suite that runs it
    /// elsewhere (as a separate process, say) starts it here and calls `useOrigin`.
    virtual void startPeer() {
        devservice::ServiceConfig config = serviceConfig();
        configure(config);
        startService(std::move(config));
    }

    void TearDown() override {
        m_host.reset();
        if (m_service) {
            m_service->stop();
        }
    }

    /// The service's settings: a free port, a file in the test folder, admin endpoints on, and a
    /// local time zone in which it is about noon, so "today" holds every instant of the last hours.
    devservice::ServiceConfig serviceConfig() {
        devservice::ServiceConfig c;
        c.port = 0;
        c.dbPath = (m_dir / "devservice.db").string();
        c.adminToken = kAdminToken;
        c.logRequests = false;
        const std::int64_t minuteOfDay = (nowMs() / 60'000) % (24 * 60);
        c.tzOffsetMinutes = static_cast<int>(12 * 60 - minuteOfDay);
        return c;
    }

    void startService(devservice::ServiceConfig config) {
        m_service = std::make_unique<devservice::DevService>(std::move(config));
        auto started = m_service->start();
        ASSERT_TRUE(started) << started.message();
        useOrigin(m_service->origin());
    }

    /// The service's origin, for the host and for the test's own calls.
    void useOrigin(std::string origin) { m_origin = std::move(origin); }
    const std::string& origin() const { return m_origin; }

    httplib::Client client() const {
        httplib::Client c(m_origin);
        c.set_read_timeout(30, 0);
        if (m_origin.rfind("https:", 0) == 0) {
            c.enable_server_certificate_verification(false);
        }
        return c;
    }

    /// An admin call; returns the parsed body (null when the call failed).
    json admin(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto c = client();
        httplib::Headers headers{{"X-Admin-Token", kAdminToken}};
        httplib::Result res = method == "GET"      ? c.Get(path, headers)
                              : method == "DELETE" ? c.Delete(path, headers)
                                                   : c.Post(path, headers, body.dump(), "application/json");
        if (!res || res->status >= 300) {
            ADD_FAILURE() << method << " " << path << " failed: " << (res ? res->body : "no answer");
            return nullptr;
        }
        return json::parse(res->body, nullptr, false);
    }

    /// Fails the next `count` requests of `method` `path` with `status` after `delayMs`.
    void fault(const std::string& method, const std::string& path, int count, int status, int delayMs = 0) {
        admin(
            "POST", "/admin/faults",
            {{"method", method}, {"path", path}, {"count", count}, {"status", status}, {"delayMs", delayMs}});
    }

    /// Service-side sessions, keyed by uuid, of one account (default: the test's account).
    std::map<std::string, json> serviceSessions(std::string email = {}) const {
        std::map<std::string, json> out;
        json all = admin("GET", "/admin/sessions?userEmail=" + (email.empty() ? m_email : email));
        for (const json& s : all.value("sessions", json::array())) {
            out[s["uuid"].get<std::string>()] = s;
        }
        return out;
    }

    json serviceScreenshots() const {
        return admin("GET", "/admin/screenshots").value("screenshots", json::array());
    }

    /// Requests the service received on `path` (admin calls are never listed).
    std::vector<json> requestsTo(const std::string& path) const {
        std::vector<json> out;
        for (const json& r : admin("GET", "/admin/requests").value("requests", json::array())) {
            if (r.value("path", "") == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    /// Signs in as the interface does (sign-in, then the project list) and returns the `User` record
    /// it hands to `login`. Default: the test's account.
    json signIn(std::string email = {}, const std::string& password = kPassword) const {
        if (email.empty()) {
            email = m_email;
        }
        auto c = client();
        auto login = c.Post("/v1/auth/login", json{{"email", email}, {"password", password}}.dump(),
                            "application/json");
        EXPECT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
        json body = json::parse(login->body);
        const std::string token = body["credentials"]["access"]["token"];
        auto projects = c.Get("/v1/desktop/projects?projectType=kelvora",
                              {{"Authorization", "Bearer " + token}, {"x-app-source", "desktop"}});
        EXPECT_TRUE(projects && projects->status == 200);
        json results = json::parse(projects->body)["results"];
        return {{"uuid", body["account"]["id"]},
                {"name", body["account"]["name"]},
                {"email", body["account"]["email"]},
                {"token", token},
                {"refresh_token", body["credentials"]["refresh"]["token"]},
                {"projects", results},
                {"current_project_id", results.empty() ? json(nullptr) : results[0]["id"]}};
    }

    /// A second account of the organisation; returns its e-mail address.
    std::string secondAccount() {
        const std::string email = uniqueEmail("second");
        admin("POST", "/admin/users", {{"email", email}, {"password", kPassword}});
        return email;
    }

    static std::string uniqueEmail(const std::string& prefix) {
        static std::atomic<int> next{0};
        return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(nowMs()) + "-" +
               std::to_string(next++) + "@kelvora.test";
    }

    /// Stores `user` as `login` does, before the host starts (schema included).
    void storeUser(const json& user) {
        auto parsed = service::userFromJson(user);
        ASSERT_TRUE(parsed) << parsed.message();
        std::filesystem::create_directories(dbPath().parent_path());
        auto conn = store::init_db(dbPath(), {m_clock, *m_platform.credentials});
        ASSERT_TRUE(conn) << conn.message();
        auto stored = store::replace_user_and_projects(*conn, *parsed);
        ASSERT_TRUE(stored) << stored.message();
    }

    /// Creates the schema without a user.
    void initDb() {
        std::filesystem::create_directories(dbPath().parent_path());
        auto conn = store::init_db(dbPath(), {m_clock, *m_platform.credentials});
        ASSERT_TRUE(conn) << conn.message();
    }

    std::filesystem::path dataDir() const { return m_dir / "data"; }
    std::filesystem::path dbPath() const { return dataDir() / "auth_v2.db"; }

    /// Statements on the host's database, in one short-lived connection as another process would.
    void sql(const std::string& statements) {
        std::filesystem::create_directories(dbPath().parent_path());
        SQLite::Database db(dbPath().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        db.exec(statements);
    }

    /// The first column of the first row of `query`, as text ("" without a row, "NULL" for NULL).
    std::string scalar(const std::string& query) {
        SQLite::Database db(dbPath().string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement q(db, query);
        if (!q.executeStep()) {
            return "";
        }
        return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
    }

    std::int64_t count(const std::string& tableAndCondition) {
        return std::stoll(scalar("SELECT count(*) FROM " + tableAndCondition));
    }

    /// A finished session row (10 minutes long, ending a minute ago) with input counts.
    void addEndedSession(const std::string& uuid, std::int64_t keyboard = 3, std::int64_t mouse = 4,
                         const std::string& projectId = "prj-website") {
        const std::int64_t end = nowMs() - 60'000;
        sql("INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, is_active, "
            "keyboard_events, mouse_events, status) VALUES ('" +
            uuid + "', '" + projectId + "', 'Project', " + std::to_string(end - 600'000) + ", " +
            std::to_string(end) + ", 0, " + std::to_string(keyboard) + ", " + std::to_string(mouse) +
            ", 'pending')");
    }

    void addScreenshot(const std::string& sessionUuid, const std::string& image = "UklGRiQAAABXRUJQ") {
        sql("INSERT INTO pending_screenshots (session_uuid, project_id, timestamp, image_data) VALUES ('" +
            sessionUuid + "', 'prj-website', " + std::to_string(nowMs()) + ", '" + image + "')");
    }

    /// The host's options: this folder, this service, and `extraArgs`.
    HeadlessProcess::Options hostOptions(std::vector<std::string> extraArgs = {}) const {
        HeadlessProcess::Options o;
        o.dataDir = dataDir();
        o.origin = m_origin;
        o.extraArgs = std::move(extraArgs);
        return o;
    }

    /// Starts the host and waits until its start-up sequence has built the tray menu.
    HeadlessProcess& startHost(std::vector<std::string> extraArgs = {}) {
        return startHostWith(hostOptions(std::move(extraArgs)));
    }
    HeadlessProcess& startHostWith(HeadlessProcess::Options options) {
        m_host = std::make_unique<HeadlessProcess>(std::move(options));
        if (!m_host->waitFor([](const json& j) { return j.contains("tray"); }, 20s)) {
            ADD_FAILURE() << "host did not start: " << m_host->stderrText();
        }
        return *m_host;
    }

    bool stdoutHas(const std::string& text) const {
        for (const std::string& line : m_host->stdoutLines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::size_t stdoutCount(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : m_host->stdoutLines()) {
            if (line.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    bool stderrHas(const std::string& text) const {
        return m_host->stderrText().find(text) != std::string::npos;
    }

    /// Waits for a console line on standard output or standard error.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
        return eventually([&] { return stdoutHas(text) || stderrHas(text); }, timeout);
    }

    bool hasEvent(const std::string& name) const {
        for (const json& line : m_host->jsonLines()) {
            if (line.value("event", "") == name) {
                return true;
            }
        }
        return false;
    }

    /// Ends the host by closing its input; background work in flight is finished or cancelled first.
    int finishHost() { return m_host->finish(30s); }

    static constexpr const char* kPassword = "test-account-password";

    TempDir m_dir;
    std::string m_email;
    /// The host's tokens are kept under the schema of its data folder.
    platform::Platform m_platform =
        platform::makeSystemPlatform(kelvora::core::config::applicationIdFor(m_dir / "data"));
    ports::SystemClock m_clock;
    std::unique_ptr<devservice::DevService> m_service;
    std::string m_origin;
    std::unique_ptr<HeadlessProcess> m_host;
};

}  // namespace kelvora::test
