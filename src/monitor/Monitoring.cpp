#include "monitor/Monitoring.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "common/Log.h"
#include "monitor/BrowserAddress.h"
#include "monitor/ScreenshotEncoder.h"
#include "store/Accounts.h"
#include "store/Activity.h"
#include "store/Sessions.h"
#include "store/TodayKeep.h"

namespace kelvora::monitor {
namespace {

using SteadyClock = std::chrono::steady_clock;

const store::Project* findProject(const store::User& user, const std::string& id) {
    for (const auto& p : user.projects) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

/// Length of the UTF-8 sequence starting at `text[i]`, or 0 when it is not a valid one.
std::size_t utf8Sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3FU);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

std::string cleanWindowText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    std::size_t i = 0;
    while (i < text.size()) {
        std::string piece;
        const std::size_t length = utf8Sequence(text, i);
        if (length == 0) {
            piece = "\xEF\xBF\xBD";  // U+FFFD
            i += 1;
        } else if (length == 1 && (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)) {
            const char c = text[i];
            if (c == '\n') {
                piece = "\\n";
            } else if (c == '\r') {
                piece = "\\r";
            } else if (c == '\t') {
                piece = "\\t";
            } else {
                std::array<char, 8> buffer{};
                std::snprintf(buffer.data(), buffer.size(), "\\u%04x", static_cast<unsigned>(c));
                piece = buffer.data();
            }
            i += 1;
        } else if (length == 2 && static_cast<unsigned char>(text[i]) == 0xC2 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // C1 control characters (U+0080 to U+009F).
            std::array<char, 8> buffer{};
            std::snprintf(buffer.data(), buffer.size(), "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            piece = buffer.data();
            i += 2;
        } else {
            piece.assign(text.substr(i, length));
            i += length;
        }
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
    }
    return out;
}

Monitoring::Monitoring(MonitorContext context, MonitorSettings settings)
    : m_context(std::move(context)), m_settings(settings) {
    m_settings.captureCheck = std::min(m_settings.captureCheck, m_settings.captureInterval);
    m_worker = std::thread([this] { workerLoop(); });
}

Monitoring::~Monitoring() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    std::vector<LoopThread> loops;
    {
        std::lock_guard lock(m_mutex);
        loops.swap(m_loops);
    }
    for (auto& loop : loops) {
        loop.thread.join();
    }
    m_worker.join();
}

bool Monitoring::sleepFor(std::chrono::milliseconds period) {
    std::unique_lock lock(m_mutex);
    return !m_cv.wait_for(lock, period, [this] { return m_stopping; });
}

void Monitoring::spawn(const LoopFlags& flags, std::chrono::milliseconds check, const char* startLine,
                       const char* stopLine, std::function<bool(SteadyClock::time_point&)> onCheck) {
    if (flags.running->exchange(true)) {
        return;  // a loop of this kind still runs and carries on for the new session
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        flags.running->store(false);
        return;
    }
    // Threads of loops that ended are collected here, so their number stays small.
    std::erase_if(m_loops, [](LoopThread& loop) {
        if (!loop.done->load()) {
            return false;
        }
        loop.thread.join();
        return true;
    });
    auto body = [this, flags, check, startLine, stopLine, onCheck = std::move(onCheck), done] {
        log::info(startLine);
        SteadyClock::time_point last = SteadyClock::now();
        while (sleepFor(check)) {
            if (!flags.tracking->load()) {
                log::info(stopLine);
                flags.running->store(false, std::memory_order_release);
                // A timer start that came after the check above found the flag still set and started
                // no loop: this one carries on for it, unless another loop took the flag meanwhile.
                if (flags.tracking->load() && !flags.running->exchange(true)) {
                    last = SteadyClock::now();
                    continue;
                }
                done->store(true);
                return;
            }
            if (!onCheck(last)) {
                continue;
            }
        }
        flags.running->store(false, std::memory_order_release);
        done->store(true);
    };
    try {
        m_loops.push_back({std::thread(std::move(body)), done});
    } catch (const std::system_error&) {
        log::consoleError("failed to spawn thread");
        std::abort();
    }
}

void Monitoring::startCaptureLoop(const LoopFlags& flags) {
    spawn(flags, m_settings.captureCheck, "Monitor: Starting Capture Loop",
          "Monitor: Stopping Capture Loop (Inactive)", [this](SteadyClock::time_point& last) {
              const auto now = SteadyClock::now();
              if (now < last + m_settings.captureInterval) {
                  return false;
              }
              log::info("Monitor: Time to capture screenshot");
              m_context.shell.runOnMain([this] { captureTask(); });
              last = now;
              return true;
          });
}

void Monitoring::startActivityLoop(const LoopFlags& flags) {
    spawn(flags, m_settings.sampleInterval, "Activity: Starting Activity Loop",
          "Activity: Stopping Activity Loop (Inactive)", [this](SteadyClock::time_point& /*last*/) {
              samplePass();
              return true;
          });
}

std::optional<store::User> Monitoring::userTracking() {
    auto lock = m_context.lockDbPath();
    auto conn = m_context.openDbLocked(lock);
    lock.unlock();
    if (!conn) {
        return std::nullopt;
    }
    auto user = store::get_user_profile(*conn);
    if (!user || !user->has_value() || !(*user)->currentProjectId) {
        return std::nullopt;
    }
    auto active = store::get_active_session(*conn, *(*user)->currentProjectId);
    if (!active || !active->has_value()) {
        return std::nullopt;
    }
    return std::move(**user);
}

void Monitoring::captureTask() {
    const std::optional<store::User> user = userTracking();
    if (!user) {
        return;
    }
    const std::string projectId = *user->currentProjectId;
    if (const store::Project* project = findProject(*user, projectId);
        project && !project->screenshotsEnabled) {
        log::info("Monitor: Screenshots disabled for project " + projectId + ". Skipping capture.");
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        if (m_shots.size() >= 1) {
            log::consoleError("Monitor: Capture failed: the previous screenshot is still being encoded");
            return;
        }
        m_shots.push_back(projectId);
    }
    m_cv.notify_all();
}

void Monitoring::waitForWorker() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return (m_shots.empty() && !m_busy) || m_stopping; });
}

void Monitoring::workerLoop() {
    std::unique_ptr<ports::ScreenCapturer> capturer;
    bool made = false;
    for (;;) {
        std::string projectId;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_shots.empty(); });
            if (m_stopping) {
                return;
            }
            projectId = std::move(m_shots.front());
            m_shots.pop_front();
            m_busy = true;
        }
        if (!made) {
            made = true;
            if (m_context.makeCapturer) {
                capturer = m_context.makeCapturer();
            }
        }
        const std::int64_t takenAt = m_context.clock.nowMs();
        common::Result<std::string> encoded = common::Error{"No monitor found"};
        // The day view's small copy; a failure to make it only leaves the view without a picture.
        std::optional<std::string> thumbnail;
        if (capturer) {
            auto monitors = capturer->monitors();
            if (!monitors) {
                encoded = monitors.error();
            } else if (!monitors->empty()) {
                auto image = capturer->capture(monitors->front());
                encoded = image ? encodeScreenshot(*image) : common::Result<std::string>(image.error());
                if (encoded) {
                    if (auto thumb = encodeWebp(*image, {kThumbMaxWidth, kThumbMaxHeight}, 70.0F)) {
                        thumbnail = std::move(thumb).value();
                    }
                }
            }
        }
        if (!encoded) {
            log::consoleError("Monitor: Capture failed: " + encoded.message());
        } else {
            common::Result<void> saved = common::success();
            const bool written = writeForActiveSession(
                projectId, [&](store::Connection& conn, const std::string& sessionUuid) {
                    saved = store::save_pending_screenshot(conn, sessionUuid, projectId, takenAt, *encoded);
                    if (saved && thumbnail) {
                        (void)store::keep_last_shot(conn, {conn.db().getLastInsertRowid(), sessionUuid,
                                                           projectId, takenAt, std::move(*thumbnail)});
                    }
                    return saved;
                });
            if (written) {
                log::info("Monitor: Screenshot saved.");
            } else if (!saved) {
                log::consoleError("Monitor: Failed to queue screenshot: " + saved.message());
            } else {
                log::consoleError("Monitor: Screenshot dropped: its session ended before it was queued");
            }
        }
        // The frame and the scaler's buffers were freed, but the allocator keeps blocks of that size
        // in its pools once it has seen one freed; a shot every few minutes does not need them kept.
        malloc_trim(0);
        {
            std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        m_cv.notify_all();
    }
}

bool Monitoring::writeForActiveSession(
    const std::string& projectId,
    const std::function<common::Result<void>(store::Connection&, const std::string&)>& write) {
    // The lock is held from the session lookup to the insert: the tick splits and stops sessions
    // under the same lock, so the session found is still the running one when the row is written.
    auto lock = m_context.lockDbPath();
    auto conn = m_context.openDbLocked(lock);
    if (!conn) {
        return false;
    }
    auto active = store::get_active_session(*conn, projectId);
    if (!active || !active->has_value()) {
        return false;
    }
    return static_cast<bool>(write(*conn, (*active)->uuid));
}

void Monitoring::samplePass() {
    const std::optional<store::User> user = userTracking();
    if (!user) {
        return;
    }
    const std::string projectId = *user->currentProjectId;
    if (m_context.activeWindow == nullptr) {
        return;
    }
    auto window = m_context.activeWindow->frontWindow(m_settings.outsideCallTimeout);
    if (!window) {
        return;
    }
    const std::string app = cleanWindowText(window->appName);
    std::string title = cleanWindowText(window->title);
    ports::BrowserPage page;
    if (m_context.browserUrl != nullptr) {
        page = m_context.browserUrl->pageFor(*window, m_settings.outsideCallTimeout);
    }
    std::optional<std::string> url;
    if (page.privateWindow || titleMarksPrivateWindow(window->appName, window->title)) {
        // A private window keeps its page to itself: only the browser's name is recorded.
        title.clear();
        log::info("Activity Log: app=" + inQuotes(app) + ", private window: title and url withheld");
    } else {
        if (page.address) {
            url = cleanWindowText(*page.address, 4096);
        }
        log::info("Activity Log: app=" + inQuotes(app) + ", title=" + inQuotes(title) +
                  ", url=" + (url ? inQuotes(*url) : std::string("none")));
    }
    (void)writeForActiveSession(projectId, [&](store::Connection& conn, const std::string& sessionUuid) {
        auto saved = store::save_activity_log(conn, sessionUuid, projectId, app, title, url);
        if (saved) {
            (void)store::keep_last_sample(conn,
                                          {sessionUuid, projectId, conn.clock().nowMs(), app, title, url});
        }
        return saved;
    });
}

}  // namespace kelvora::monitor
