#include "core/ServiceLink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "common/Log.h"
#include "core/App.h"
#include "core/CommandDispatcher.h"
#include "core/SignIn.h"

namespace kelvora::core {
namespace {

/// How long background work in flight may go on when the application shuts down.
constexpr std::chrono::seconds kShutdownGrace{2};

service::HttpSettings httpSettings(const config::LinkSettings& link) {
    service::HttpSettings http;
    http.connectTimeout = link.connectTimeout;
    http.totalTimeout = link.requestTimeout;
    http.caFile = link.caFile;
    return http;
}

std::string secondsText(std::chrono::milliseconds ms) {
    std::string text = std::to_string(ms.count() / 1000);
    if (const auto rest = ms.count() % 1000; rest != 0) {
        std::array<char, 8> fraction{};
        std::snprintf(fraction.data(), fraction.size(), ".%03d", static_cast<int>(rest));
        text += fraction.data();
    }
    text += " s";
    return text;
}

}  // namespace

ServiceLink::ServiceLink(App& app)
    : m_app(app),
      m_http(httpSettings(app.settings().link)),
      m_api(*this, m_http, app.settings().origin + "/v1"),
      m_pass(*this, m_api),
      m_import(*this, m_api) {}

ServiceLink::~ServiceLink() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_uploadThread.joinable()) {
        m_uploadThread.join();
    }
    // Work in flight gets a moment to finish; then its requests are cancelled, which ends them
    // within about a second (later ones fail at once).
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, kShutdownGrace, [this] {
            return std::all_of(m_tasks.begin(), m_tasks.end(),
                               [](const Task& t) { return t.finished->load(); });
        });
    }
    m_http.cancelAll();
    std::vector<Task> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }
    for (Task& task : tasks) {
        task.thread.join();
    }
}

Result<store::Connection> ServiceLink::openDb() {
    return m_app.openDb();
}

void ServiceLink::signedOut() {
    m_app.emit("logout-user");
}

bool ServiceLink::signOutAccount(const std::optional<std::string>& account) {
    // The same sign-out as the command's (tracking ends, tray signed out), then the interface is told.
    auto out = sign_out(m_app, account);
    if (out && !*out) {
        return false;
    }
    if (!out) {
        log::consoleError("API Logout: " + out.message());
    }
    signedOut();
    return true;
}

Result<bool> ServiceLink::saveRefreshedTokens(const std::string& account,
                                              const service::RefreshedTokens& tokens) {
    // Decided under the exclusion of sign-in and sign-out: tokens never outlive their account.
    auto guard = m_app.state().lockAccount();
    return SessionHost::saveRefreshedTokens(account, tokens);
}

void ServiceLink::spawn(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        return;
    }
    std::erase_if(m_tasks, [](Task& task) {
        if (!task.finished->load()) {
            return false;
        }
        task.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, work = std::move(work), finished] {
        try {
            work();
        } catch (const std::exception& e) {
            log::consoleError(std::string("Monitor: Background task failed: ") + e.what());
        }
        {
            std::lock_guard done(m_mutex);
            finished->store(true);
        }
        m_wake.notify_all();
    });
    m_tasks.push_back({std::move(thread), std::move(finished)});
}

void ServiceLink::start() {
    upload_pending_screenshots();
    sync_daily_sessions();
    std::lock_guard lock(m_mutex);
    if (!m_stopping && !m_uploadThread.joinable()) {
        m_uploadThread = std::thread([this] { uploadLoop(); });
    }
}

void ServiceLink::uploadLoop() {
    const auto interval = m_app.settings().link.uploadInterval;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_wake.wait_for(lock, interval, [this] { return m_stopping; })) {
            return;
        }
        lock.unlock();
        upload_pending_screenshots();
        lock.lock();
    }
}

void ServiceLink::upload_pending_screenshots() {
    log::console("Monitor: Time to upload pending items");
    spawn([this] { m_pass.run(); });
}

void ServiceLink::sync_daily_sessions() {
    log::console("Monitor: Syncing daily sessions from server...");
    spawn([this] { m_import.run(); });
}

void ServiceLink::upload_and_quit() {
    log::console("Monitor: Time to upload pending items");
    auto passDone = std::make_shared<bool>(false);  // guarded by m_mutex
    spawn([this, passDone] {
        m_pass.run(/*waitForRunning=*/true);
        {
            std::lock_guard lock(m_mutex);
            *passDone = true;
        }
        m_wake.notify_all();
    });
    const auto bound = m_app.settings().link.quitTimeout;
    spawn([this, passDone, bound] {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, bound, [&] { return *passDone || m_stopping; });
        if (m_stopping) {
            return;  // the host is ending already
        }
        const bool finished = *passDone;
        lock.unlock();
        if (!finished) {
            log::consoleError("Monitor: The upload did not finish within " + secondsText(bound) +
                              "; quitting anyway. What the service has not accepted stays queued.");
        }
        m_app.ports().shell.exit(0);
    });
}

void registerLinkCommands(App& app, CommandDispatcher& commands) {
    commands.add("upload_and_quit", CommandKind::Sync, {}, [&app](const Args&) -> CommandResult {
        app.serviceLink().upload_and_quit();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace kelvora::core
