#include "core/ServiceLink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "common/Log.h"
#include "core/App.h"
#include "core/CommandDispatcher.h"
#include "core/DayCommands.h"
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
    m_wake.notify_all();  // a bound being waited for ends now
    // Work in flight gets a moment to finish; then its requests are cancelled, which ends them
    // within about a second (later ones fail at once).
    std::unique_lock lock(m_mutex);
    if (!m_wake.wait_for(lock, kShutdownGrace, [this] { return m_inFlight == 0; })) {
        lock.unlock();
        m_http.cancelAll();
        lock.lock();
        m_wake.wait(lock, [this] { return m_inFlight == 0; });
    }
    std::vector<std::thread> threads = std::move(m_threads);
    lock.unlock();
    for (std::thread& t : threads) {
        t.join();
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

void ServiceLink::foundRunningElsewhere(std::vector<std::string> uuids) {
    std::lock_guard lock(m_elsewhereMutex);
    m_elsewhere =
        std::set<std::string>(std::make_move_iterator(uuids.begin()), std::make_move_iterator(uuids.end()));
}

std::set<std::string> ServiceLink::runningElsewhere() const {
    std::lock_guard lock(m_elsewhereMutex);
    return m_elsewhere;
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
        forget_earlier_days(m_app);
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

bool ServiceLink::raceAgainstBound(std::function<void()> work, std::chrono::milliseconds bound,
                                   std::function<void(bool finished)> then) {
    // Both sides on threads of their own: a time-out that queued behind busy pool workers would
    // not be one.
    auto finished = std::make_shared<bool>(false);  // guarded by m_mutex
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        return false;
    }
    ++m_inFlight;
    m_threads.emplace_back([this, work = std::move(work), finished] {
        try {
            work();
        } catch (const std::exception& e) {
            log::consoleError(std::string("Monitor: Background task failed: ") + e.what());
        }
        {
            std::lock_guard inner(m_mutex);
            *finished = true;
            --m_inFlight;
        }
        m_wake.notify_all();
    });
    m_threads.emplace_back([this, bound, then = std::move(then), finished] {
        bool done = false;
        {
            std::unique_lock inner(m_mutex);
            m_wake.wait_for(inner, bound, [&] { return *finished || m_stopping; });
            if (m_stopping) {
                return;  // the host is ending already
            }
            done = *finished;
        }
        then(done);
    });
    return true;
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
    // Whichever comes first, the end of the pass or the time-out, decides. Everything delivered: the
    // process ends. Otherwise the window reports what is left ("upload-unfinished") and the user
    // chooses between quitting anyway and trying again.
    const auto bound = m_app.settings().link.quitTimeout;
    raceAgainstBound(
        [this] {
            m_pass.run(/*waitForRunning=*/true, service::UploadPass::Scope::Everything,
                       [this](std::int64_t attempted, std::int64_t total) {
                           m_app.emit("upload-progress",
                                      nlohmann::ordered_json{{"done", attempted}, {"total", total}});
                       });
        },
        bound,
        [this, bound](bool finished) {
            const std::optional<std::int64_t> left = uploadableScreenshots();
            if (finished && left && *left == 0) {
                m_app.ports().shell.exit(0);
                return;
            }
            if (finished) {
                log::consoleError(
                    "Monitor: The upload pass could not deliver every screenshot; they stay queued.");
            } else {
                log::consoleError("Monitor: The upload did not finish within " + secondsText(bound) +
                                  ". What the service has not accepted stays queued.");
            }
            m_app.emit("upload-unfinished",
                       nlohmann::ordered_json{{"remaining", left ? nlohmann::ordered_json(*left) : nullptr},
                                              {"timedOut", !finished}});
        });
}

bool ServiceLink::deliverSessions(std::chrono::milliseconds bound, std::function<void(bool finished)> then) {
    log::console("Monitor: Delivering the sessions before quitting");
    return raceAgainstBound(
        [this] { m_pass.run(/*waitForRunning=*/true, service::UploadPass::Scope::SessionsOnly); }, bound,
        [bound, then = std::move(then)](bool finished) {
            if (!finished) {
                log::consoleError("Monitor: The sessions were not delivered within " + secondsText(bound) +
                                  "; they stay queued for the next start.");
            }
            then(finished);
        });
}

Result<nlohmann::ordered_json> ServiceLink::pageGet(const std::string& path) {
    // The interface reads its project list and break policies; nothing else goes out with the
    // user's token on its behalf.
    constexpr std::string_view kPrefix = "/desktop/";
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return c > ' ' && c != '#' && c != '\\' && static_cast<unsigned char>(c) < 0x7f;
    });
    if (path.rfind(kPrefix, 0) != 0 || !plain || path.find("..") != std::string::npos) {
        return Error{"service_get: the path must lie under " + std::string(kPrefix)};
    }
    service::RequestOptions options;
    options.timeout = m_app.settings().link.pageRequestTimeout;
    auto response = m_api.request("GET", path, std::nullopt, options);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (!response) {
        const std::string& text = response.message();
        const std::string_view account[] = {service::kUserNotFound,   service::kAccountChanged,
                                            service::kNoRefreshToken, service::kRefreshFailed,
                                            service::kRefreshNotJson, service::kRefreshMissingToken};
        if (std::find(std::begin(account), std::end(account), text) != std::end(account)) {
            return response.error();
        }
        answer["status"] = 0;
        answer["error"] = text;
        return answer;
    }
    answer["status"] = response->status;
    answer["body"] = response->body;
    return answer;
}

void registerLinkCommands(App& app, CommandDispatcher& commands) {
    commands.add(
        "service_get", CommandKind::Async, {{"path", ArgType::String}},
        [&app](const Args& a) -> CommandResult { return app.serviceLink().pageGet(a.string("path")); });
    commands.add("upload_and_quit", CommandKind::Sync, {}, [&app](const Args&) -> CommandResult {
        app.serviceLink().upload_and_quit();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace kelvora::core
