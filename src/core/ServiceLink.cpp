#include "core/ServiceLink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/Log.h"
#include "core/App.h"
#include "core/CommandDispatcher.h"
#include "core/SignIn.h"
#include "store/Accounts.h"
#include "store/UploadQueue.h"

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
    stop();
}

void ServiceLink::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    // Work in flight gets a moment to finish; then its requests are cancelled, which ends them
    // within about a second (later ones fail at once).
    std::unique_lock lock(m_mutex);
    if (!m_wake.wait_for(lock, kShutdownGrace, [this] { return m_inFlight == 0; })) {
        lock.unlock();
        m_http.cancelAll();
        lock.lock();
        m_wake.wait(lock, [this] { return m_inFlight == 0; });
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
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        ++m_inFlight;
    }
    auto finish = [this] {
        {
            std::lock_guard lock(m_mutex);
            --m_inFlight;
        }
        m_wake.notify_all();
    };
    const bool posted = m_app.tasks().post([this, work = std::move(work), finish] {
        bool skip = false;
        {
            std::lock_guard lock(m_mutex);
            skip = m_stopping;  // queued behind other work until the link stopped: not started
        }
        if (!skip) {
            try {
                work();
            } catch (const std::exception& e) {
                log::consoleError(std::string("Monitor: Background task failed: ") + e.what());
            }
        }
        finish();
    });
    if (!posted) {
        finish();
    }
}

void ServiceLink::start() {
    upload_pending_screenshots();
    sync_daily_sessions();
    scheduleUpload();
}

void ServiceLink::scheduleUpload() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    // The delayed task holds no thread while it waits. The App ends its pool before this link, so
    // the task never outlives it; once the link stopped it does nothing.
    m_app.tasks().postAfter(m_app.settings().link.uploadInterval, [this] {
        {
            std::lock_guard lock(m_mutex);
            m_scheduled = false;
            if (m_stopping) {
                return;
            }
        }
        upload_pending_screenshots();
        scheduleUpload();
    });
}

void ServiceLink::upload_pending_screenshots() {
    log::console("Monitor: Time to upload pending items");
    spawn([this] { m_pass.run(); });
}

void ServiceLink::sync_daily_sessions() {
    log::console("Monitor: Syncing daily sessions from server...");
    spawn([this] { m_import.run(); });
}

std::optional<std::int64_t> ServiceLink::uploadableScreenshots() {
    auto conn = m_app.openDb();
    if (!conn) {
        return std::nullopt;
    }
    std::optional<std::string> account;
    if (auto uuid = store::get_user_uuid(*conn)) {
        account = *uuid;
    }
    auto count = store::count_pending_screenshots_for_account(*conn, account);
    return count ? std::optional<std::int64_t>(*count) : std::nullopt;
}

void ServiceLink::upload_and_quit() {
    log::console("Monitor: Time to upload pending items");
    // Whichever comes first, the end of the pass or the time-out, decides; neither waits on a thread
    // for the other. Everything uploaded: the process ends. Otherwise the window reports what is
    // left ("upload-unfinished") and the user chooses between quitting anyway and trying again.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto unfinished = [this](bool timedOut) {
        const std::optional<std::int64_t> left = uploadableScreenshots();
        m_app.emit("upload-unfinished",
                   nlohmann::ordered_json{{"remaining", left ? nlohmann::ordered_json(*left) : nullptr},
                                          {"timedOut", timedOut}});
    };
    spawn([this, decided, unfinished] {
        m_pass.run(/*waitForRunning=*/true, [this](std::int64_t attempted, std::int64_t total) {
            m_app.emit("upload-progress", nlohmann::ordered_json{{"done", attempted}, {"total", total}});
        });
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;  // the host is ending already
            }
        }
        const std::optional<std::int64_t> left = uploadableScreenshots();
        if (decided->exchange(true)) {
            return;
        }
        if (left && *left == 0) {
            m_app.ports().shell.exit(0);
            return;
        }
        log::consoleError("Monitor: The upload pass could not deliver every screenshot; they stay queued.");
        unfinished(false);
    });
    const auto bound = m_app.settings().link.quitTimeout;
    m_app.tasks().postAfter(bound, [this, decided, bound, unfinished] {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        if (decided->exchange(true)) {
            return;
        }
        log::consoleError("Monitor: The upload did not finish within " + secondsText(bound) +
                          ". What the service has not accepted stays queued.");
        unfinished(true);
    });
}

void registerLinkCommands(App& app, CommandDispatcher& commands) {
    commands.add("upload_and_quit", CommandKind::Sync, {}, [&app](const Args&) -> CommandResult {
        app.serviceLink().upload_and_quit();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace kelvora::core
