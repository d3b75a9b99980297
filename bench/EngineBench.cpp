#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "app/ScriptedInputSource.h"
#include "common/LocalTime.h"
#include "core/App.h"
#include "core/AppConfig.h"
#include "core/TimerEngine.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakePermissions.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "platform/fake/RecordingNotifier.h"
#include "store/Accounts.h"
#include "store/Database.h"
#include "store/Sessions.h"
#include "tray/StateIcon.h"
#include "tray/TrayIconRenderer.h"

// One pass of the timer tick, which runs once a second for the life of the process, on a realistic
// file: a signed-in user with 20 projects, a running session and 100,000 sessions of history. The
// clock moves one second per pass, so every pass shows a new time text (and a split comes every ten
// minutes of that clock, as in real use). Measured without the tray icon (a shell without a tray
// item) and with it in both tray styles: the picture (the real renderer drawing each new text) and
// the compact one (a state icon drawn once, the time as label and tooltip).
//
// Side by side, the icon renderer: a text drawn last time (the remembered image is copied), a new
// text on a long-lived renderer (font face and badge prepared once), and a fresh renderer per call
// (font opened, badge decoded and enlarged every time: no cache at all).
namespace {

using kelvora::ports::RgbaImage;
using kelvora::tray::TrayIconRenderer;

constexpr int kHistory = 100'000;
constexpr int kProjects = 20;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kNowMs = 1'718'445'600'000;  // mid-June 2024, 10:00 UTC

/// Discards everything; only reports whether a tray item exists.
class QuietShell final : public kelvora::ports::Shell {
public:
    explicit QuietShell(bool tray) : m_tray(tray) {}
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void runOnMain(std::function<void()> task) override { task(); }
    bool window(std::string_view, kelvora::ports::WindowAction) override { return true; }
    bool hasWindow(std::string_view) override { return true; }
    bool windowVisible(std::string_view) override { return true; }
    void setTrayMenu(const std::vector<kelvora::ports::MenuItem>&) override {}
    void setTrayIcon(const std::vector<RgbaImage>& sizes) override { benchmark::DoNotOptimize(sizes.data()); }
    void setTrayText(const kelvora::ports::TrayText& text) override {
        benchmark::DoNotOptimize(text.label.data());
    }
    bool hasTray() override { return m_tray; }
    void exit(int) override {}

private:
    bool m_tray;
};

TrayIconRenderer makeRenderer() {
    auto renderer = TrayIconRenderer::create();
    if (!renderer) {
        throw std::runtime_error(renderer.message());
    }
    return std::move(renderer).value();
}

class RealIcons final : public kelvora::ports::IconRenderer {
public:
    kelvora::common::Result<RgbaImage> generate_tray_icon(std::string_view text) override {
        return m_renderer.generate_tray_icon(text);
    }
    kelvora::common::Result<std::vector<RgbaImage>> state_icons(kelvora::ports::TrayState state) override {
        std::vector<RgbaImage> icons;
        for (int size : kelvora::ports::kStateIconSizes) {
            icons.push_back(kelvora::tray::drawStateIcon(state, size));
        }
        return icons;
    }

private:
    TrayIconRenderer m_renderer = makeRenderer();
};

/// The tick never notifies while work runs; a break's end would be dropped here.
class QuietNotifier final : public kelvora::ports::Notifier {
public:
    void notify(const kelvora::ports::Notification&, std::function<void(const std::string&)>) override {}
};

struct TickBench {
    std::filesystem::path dir;
    kelvora::platform::FakeClock clock{kNowMs};
    kelvora::platform::MemoryCredentialStore credentials;
    kelvora::platform::FakePermissions permissions;
    kelvora::platform::NullOpener opener;
    kelvora::app::ScriptedInputSource input;
    RealIcons icons;
    kelvora::platform::RecordingNotifier notifier;
    QuietShell shell;
    std::unique_ptr<kelvora::core::App> app;

    TickBench(bool withTray, kelvora::core::config::TrayStyle style, bool writeAhead) : shell(withTray) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        app = std::make_unique<kelvora::core::App>(
            kelvora::core::Ports{shell, clock, credentials, permissions, opener, icons, input, notifier},
            settings(style));
        app->state().setDbPath(dir / "auth_v2.db");
        auto db = kelvora::store::init_db(dir / "auth_v2.db", app->storeContext());
        if (!db) {
            throw std::runtime_error(db.message());
        }
        if (writeAhead) {
            kelvora::store::use_write_ahead_log(*db);
        }
        fill(*db);
        // The running session starts through the engine, as the play button does.
        if (auto started = app->engine().start_timer_internal(); !started) {
            throw std::runtime_error(started.message());
        }
    }
    ~TickBench() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TickBench(const TickBench&) = delete;
    TickBench& operator=(const TickBench&) = delete;

    static kelvora::core::config::Settings settings(kelvora::core::config::TrayStyle style) {
        auto s = kelvora::core::config::defaultSettings();
        s.trayStyle = style;
        return s;
    }

    void fill(kelvora::store::Connection& c) {
        kelvora::store::User user;
        user.uuid = "bench-user";
        user.name = "Bench";
        user.email = "bench@example.test";
        user.token = "token";
        for (int p = 0; p < kProjects; ++p) {
            kelvora::store::Project project;
            project.id = "project-" + std::to_string(p);
            project.name = "Project " + std::to_string(p);
            project.dailyLimitHours = 12.0;
            project.weeklyLimitHours = 60.0;
            project.totalHoursThisWeek = 20.0;
            user.projects.push_back(project);
        }
        user.currentProjectId = "project-7";
        if (auto stored = kelvora::store::replace_user_and_projects(c, user); !stored) {
            throw std::runtime_error(stored.message());
        }
        SQLite::Database& db = c.db();
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> project(0, kProjects - 1);
        std::uniform_int_distribution<int> day(1, 365);
        std::uniform_int_distribution<std::int64_t> offset(0, kDayMs / 2);
        std::uniform_int_distribution<std::int64_t> length(60'000, 600'000);
        const std::int64_t todayStart = kelvora::common::localMidnightMs(kNowMs);
        db.exec("BEGIN");
        SQLite::Statement insert(
            db,
            "INSERT INTO sessions (uuid, project_id, project_type, start_time, end_time, "
            "is_active, status) VALUES (?1, ?2, 'Project', ?3, ?4, 0, 'done')");
        for (int i = 0; i < kHistory; ++i) {
            // A few sessions of the current project this morning; the rest is a year of history.
            const bool today = i % (kHistory / 8) == 0;
            const std::int64_t start = today ? todayStart + (i / (kHistory / 8)) * 600'000
                                             : todayStart - day(rng) * kDayMs + offset(rng);
            insert.reset();
            insert.bind(1, "h" + std::to_string(i));
            insert.bind(2, today ? std::string("project-7") : "project-" + std::to_string(project(rng)));
            insert.bind(3, start);
            insert.bind(4, start + length(rng));
            insert.exec();
        }
        db.exec("COMMIT");
    }
};

void runTick(benchmark::State& state, bool withTray,
             kelvora::core::config::TrayStyle style = kelvora::core::config::TrayStyle::Compact,
             bool writeAhead = false) {
    TickBench bench(withTray, style, writeAhead);
    for (auto _ : state) {
        bench.clock.advance(1000);
        bench.app->engine().tick();
    }
}

void BM_TickPass_NoIcon(benchmark::State& state) {
    runTick(state, false);
}
/// Before the compact style, the only one: the time drawn as the icon every second.
void BM_TickPass_WithIcon(benchmark::State& state) {
    runTick(state, true, kelvora::core::config::TrayStyle::Picture);
}
/// The default now: the state icon is drawn once, the label and tooltip change every second.
void BM_TickPass_Compact(benchmark::State& state) {
    runTick(state, true, kelvora::core::config::TrayStyle::Compact);
}

/// The default style on a file with a write-ahead log (store::use_write_ahead_log): the heartbeat's
/// commit no longer waits for the disk.
void BM_TickPass_Compact_WriteAhead(benchmark::State& state) {
    runTick(state, true, kelvora::core::config::TrayStyle::Compact, true);
}

/// "HH:MM:SS" texts, a new one per call.
std::string timeText(std::int64_t seconds) {
    return kelvora::common::formatDuration(seconds);
}

void BM_Icon_Cached(benchmark::State& state) {
    TrayIconRenderer renderer = makeRenderer();
    (void)renderer.generate_tray_icon("00:12:34");
    for (auto _ : state) {
        auto image = renderer.generate_tray_icon("00:12:34");
        benchmark::DoNotOptimize(image);
    }
}

void BM_Icon_NewText(benchmark::State& state) {
    TrayIconRenderer renderer = makeRenderer();
    std::int64_t s = 0;
    for (auto _ : state) {
        auto image = renderer.generate_tray_icon(timeText(++s));
        benchmark::DoNotOptimize(image);
    }
}

void BM_Icon_Uncached(benchmark::State& state) {
    std::int64_t s = 0;
    for (auto _ : state) {
        TrayIconRenderer renderer = makeRenderer();
        auto image = renderer.generate_tray_icon(timeText(++s));
        benchmark::DoNotOptimize(image);
    }
}

}  // namespace

BENCHMARK(BM_TickPass_NoIcon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickPass_WithIcon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickPass_Compact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickPass_Compact_WriteAhead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Icon_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Icon_NewText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Icon_Uncached)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
