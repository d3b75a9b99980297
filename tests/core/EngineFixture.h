#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ScriptedInputSource.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "core/TimerEngine.h"
#include "platform/fake/FakePlatform.h"
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Database.h"
#include "store/Ownership.h"
#include "store/Sessions.h"
#include "store/StoreFixture.h"
#include "support/TempDir.h"

namespace kelvora::core {

/// Epoch milliseconds of a UTC wall-clock time.
inline std::int64_t utcMs(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

inline store::Project project(std::string id, std::string name, std::optional<double> daily = std::nullopt,
                              std::optional<double> weekly = std::nullopt,
                              std::optional<double> thisWeek = std::nullopt) {
    store::Project p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.dailyLimitHours = daily;
    p.weeklyLimitHours = weekly;
    p.totalHoursThisWeek = thisWeek;
    return p;
}

/// A whole application on fakes: the real store on a file in a temporary folder, a fake clock, a
/// recording shell, scripted input and a fake icon renderer. App::start is not run, so no tick loop
/// runs: tests call tick() themselves. The time zone is Central European (with its daylight-saving
/// rules, written out so that no zone database is needed) unless a test sets another.
class EngineFixture : public ::testing::Test {
protected:
    static constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

    /// `trayStyle`: how the tray shows the time (the compiled-in default unless a test picks one).
    explicit EngineFixture(config::TrayStyle trayStyle = config::TrayStyle::Compact)
        : m_trayStyle(trayStyle) {
        m_app.state().setDbPath(m_dir / "auth_v2.db");
        auto db = store::init_db(m_dir / "auth_v2.db", m_app.storeContext());
        if (!db) {
            throw std::runtime_error("init_db failed: " + db.message());
        }
    }

    TimerEngine& engine() { return m_app.engine(); }
    InputActivity& activity() { return *m_app.state().inputActivity(); }

    store::Connection db() {
        auto c = m_app.openDb();
        if (!c) {
            throw std::runtime_error("open failed: " + c.message());
        }
        return std::move(c).value();
    }

    /// Stores a signed-in user with these projects and current project.
    void signIn(std::vector<store::Project> projects, std::optional<std::string> current = "p1") {
        store::User u;
        u.uuid = "user-1";
        u.name = "Ada";
        u.email = "ada@example.test";
        u.token = "access";
        u.projects = std::move(projects);
        u.currentProjectId = std::move(current);
        auto conn = db();
        auto stored = store::replace_user_and_projects(conn, u);
        ASSERT_TRUE(stored.ok()) << stored.message();
    }

    /// A finished session of `project` from `startMs` to `endMs`.
    void addFinished(const std::string& projectId, std::int64_t startMs, std::int64_t endMs,
                     const std::string& type = "Project") {
        auto conn = db();
        SQLite::Statement insert(
            conn.db(),
            "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, "
            "is_active, status) VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, 0, "
            "'pending')");
        insert.bind(1, projectId);
        insert.bind(2, type);
        insert.bind(3, startMs);
        insert.bind(4, endMs);
        insert.exec();
    }

    /// Every session row in row order.
    std::vector<store::Session> sessions() {
        auto conn = db();
        SQLite::Statement q(conn.db(),
                            "SELECT id, uuid, project_id, project_type, start_time, end_time, is_active, "
                            "idle_seconds, deducted_seconds, status, keyboard_events, mouse_events, "
                            "duration_minutes, target_name FROM sessions ORDER BY id");
        std::vector<store::Session> out;
        while (q.executeStep()) {
            store::Session s;
            s.id = q.getColumn(0).getInt64();
            s.uuid = q.getColumn(1).getString();
            s.projectId = q.getColumn(2).getString();
            s.projectType = q.getColumn(3).getString();
            s.startTime = q.getColumn(4).getInt64();
            if (!q.getColumn(5).isNull()) {
                s.endTime = q.getColumn(5).getInt64();
            }
            s.isActive = q.getColumn(6).getInt() != 0;
            s.idleSeconds = q.getColumn(7).getInt64();
            s.deductedSeconds = q.getColumn(8).getInt64();
            s.status = q.getColumn(9).getString();
            s.keyboardEvents = q.getColumn(10).getInt64();
            s.mouseEvents = q.getColumn(11).getInt64();
            s.durationMinutes = q.getColumn(12).getInt64();
            if (!q.getColumn(13).isNull()) {
                s.targetName = q.getColumn(13).getString();
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<store::Session> activeSessions() {
        std::vector<store::Session> out;
        for (auto& s : sessions()) {
            if (s.isActive) {
                out.push_back(s);
            }
        }
        return out;
    }

    /// Runs a command through the dispatcher, as the interface would.
    CommandResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return m_app.commands().dispatch(name, args);
    }

    /// The payload of the last "time-update".
    nlohmann::ordered_json lastTimeUpdate() const {
        auto all = m_shell.payloads("time-update");
        return all.empty() ? nlohmann::ordered_json() : all.back();
    }

    /// Moves the clock to `ms` and runs one tick pass.
    void tickAt(std::int64_t ms) {
        m_clock.set(ms);
        engine().tick();
    }

    store::ScopedTimeZone m_zone{kBerlin};
    test::TempDir m_dir;
    std::unique_ptr<platform::FakePlatform> m_fakes =
        platform::makeFakePlatform(utcMs(2024, 6, 12, 8, 0));  // Wednesday 10:00 in Berlin
    platform::FakeClock& m_clock = m_fakes->clock;
    platform::RecordingShell& m_shell = m_fakes->shell;
    platform::MemoryCredentialStore& m_credentials = m_fakes->credentials;
    platform::FakePermissions& m_permissions = m_fakes->permissions;
    platform::NullOpener& m_opener = m_fakes->opener;
    platform::FakeIconRenderer& m_icons = m_fakes->icons;
    app::ScriptedInputSource m_input;
    platform::RecordingNotifier& m_notifier = m_fakes->notifier;
    config::TrayStyle m_trayStyle;
    App m_app{{m_shell, m_clock, m_credentials, m_permissions, m_opener, m_icons, m_input, m_notifier},
              settings(m_trayStyle)};

private:
    /// The compiled-in settings, with the service on a loopback port where nothing listens: a
    /// sign-in's daily import fails at once instead of reaching out.
    static config::Settings settings(config::TrayStyle trayStyle) {
        config::Settings s = config::defaultSettings();
        s.origin = "http://127.0.0.1:9";
        s.trayStyle = trayStyle;
        return s;
    }
};

}  // namespace kelvora::core
