/*
 * Runs the interface process as a child of the same program, joined by a socket pair, and keeps
 * the app-side state that outlives each child. spawn() starts a child and sends "start" with the
 * window settings and the events the backlog holds. window(), prepare() and emit() forward the
 * core's requests; those that may give a window a page go through sendWake(), which starts a child
 * when none runs and queues while one is ending. onMessage() dispatches the child's messages:
 * commands get generation-bound replies, "idle" begins an orderly end, and "handover" returns held
 * events to the backlog. onClosed() resets the mirrors, then either replays queued wakes or
 * reshows windows after a crash.
 */
#include "shell/UiProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>
#include <csignal>

#include <algorithm>

#include "common/Log.h"
#include "shell/WebEngineModule.h"

namespace kelvora::shell {

namespace {

/// Unexpected ends of the interface process within a minute after which its windows are not brought
/// back at once (they come back when next asked for).
constexpr std::size_t kCrashesPerMinute = 3;

// Child watch callback: logs any end other than exit status 0, including death by a signal, then
// releases the pid.
void reaped(GPid pid, gint status, gpointer /*data*/) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log::warn("Shell: the interface process " + std::to_string(pid) + " ended with status " +
                  std::to_string(status));
    }
    g_spawn_close_pid(pid);
}

}  // namespace

UiProcess::UiProcess(WindowHostConfig config, std::vector<WindowSettings> windows, std::string program,
                     std::string appId, Callbacks callbacks)
    : m_config(std::move(config)),
      m_windows(std::move(windows)),
      m_program(std::move(program)),
      m_appId(std::move(appId)),
      m_callbacks(std::move(callbacks)),
      m_mainThread(std::this_thread::get_id()),
      m_backlog([this] {
          std::vector<std::string> labels;
          for (const auto& w : m_windows) {
              labels.push_back(w.label);
          }
          return labels;
      }()) {
    for (const auto& w : m_windows) {
        // operator[] adds a default Mirror (hidden, unfocused) for each label, so window() and
        // visible() know every configured window.
        m_mirror[w.label];
    }
    // The program and its web engine module as they are now: an update that replaces the files
    // while the app runs leaves the interface processes of this run with their own version.
    m_programFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const WebEngineModuleFile module = findWebEngineModule();
    // With no module found, m_moduleFd stays -1 and spawn() passes no module arguments.
    if (!module.path.empty()) {
        m_moduleFd = ::open(module.path.c_str(), O_RDONLY | O_CLOEXEC);
        m_modulePath = module.path;
    }
}

UiProcess::~UiProcess() {
    // The link goes first, so the child sees its socket close before the descriptors below are
    // closed.
    m_link.reset();
    for (const int fd : {m_programFd, m_moduleFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void UiProcess::spawn(bool loadEngine) {
    int ends[2];
    // SOCK_CLOEXEC closes both ends on exec; the child keeps only the end mapped to descriptor 3
    // by the spawn call.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        log::error("Shell: no socket for the interface process");
        return;
    }
    // The same program (even when an update has replaced its file since), under the app's own name;
    // the link's socket as descriptor 3, the program as 4, the module the app found as 5.
    std::vector<gint> sourceFds{ends[1]};
    std::vector<gint> targetFds{3};
    std::string program = "/proc/self/exe";
    if (m_programFd >= 0) {
        sourceFds.push_back(m_programFd);
        targetFds.push_back(4);
        // Inside the child, descriptor 4 is the program file mapped above, so this runs the
        // version opened at construction.
        program = "/proc/self/fd/4";
    }
    // With G_SPAWN_FILE_AND_ARGV_ZERO, the first word is the file executed and m_program becomes
    // argv[0]. With both descriptors open, the child gets: program name, "--ui-process", "3",
    // appId, "5", module path.
    std::vector<std::string> words{program, m_program, std::string(ui::kOption), "3", m_appId};
    if (m_moduleFd >= 0) {
        sourceFds.push_back(m_moduleFd);
        targetFds.push_back(5);
        words.insert(words.end(), {"5", m_modulePath});
    }
    std::vector<const gchar*> argv;
    for (const auto& word : words) {
        argv.push_back(word.c_str());
    }
    // argv must end with a null pointer.
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves reaping to the child watch or end(). The parent's copy of ends[1]
    // is closed in both outcomes, so the parent's end sees EOF when the child ends.
    const gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_FILE_AND_ARGV_ZERO), nullptr, nullptr,
        -1, -1, -1, sourceFds.data(), targetFds.data(), sourceFds.size(), &pid, nullptr, nullptr, nullptr,
        &error);
    ::close(ends[1]);
    if (started == FALSE) {
        log::error(std::string("Shell: the interface process could not be started: ") + error->message);
        g_clear_error(&error);
        ::close(ends[0]);
        return;
    }
    g_child_watch_add(pid, &reaped, nullptr);
    m_pid = pid;
    // A new generation makes replies to earlier children's calls drop. m_wakes restarts because
    // the new child counts from zero.
    ++m_generation;
    m_wakes = 0;
    m_state = State::Running;
    m_link = std::make_unique<UiLink>(
        ends[0], [this](const ui::Message& message) { onMessage(message); }, [this] { onClosed(); });
    // The events held for the windows travel with "start", so the first pages get them.
    m_link->send(ui::start(m_config, m_windows, m_backlog.take(), loadEngine));
    log::info("Shell: the interface process " + std::to_string(pid) + " started");
}

void UiProcess::startAhead() {
    // Does nothing while a child runs or ends, or once the engine is known to have failed.
    if (m_state == State::None && !m_engineFailed) {
        spawn(true);
    }
}

void UiProcess::sendWake(ui::Message message) {
    if (m_state == State::Ending) {
        // A wake sent now would reach a child that is about to exit; onClosed() replays it to the
        // next child.
        m_queued.push_back(std::move(message));
        return;
    }
    if (m_state == State::None) {
        spawn(false);
        // spawn() failed, so the message is dropped.
        if (m_state == State::None) {
            return;
        }
    }
    // Counted so that an "idle" the child sent before receiving this message does not end it.
    ++m_wakes;
    m_link->send(message);
}

bool UiProcess::window(const std::string& label, ports::WindowAction action) {
    const auto mirror = m_mirror.find(label);
    if (mirror == m_mirror.end()) {
        return false;
    }
    const bool shows = action == ports::WindowAction::Show || action == ports::WindowAction::Focus;
    if (shows && m_engineFailed) {
        return false;
    }
    if (action == ports::WindowAction::Hide) {
        // Hiding clears focus as well as visibility.
        mirror->second = Mirror{};
    } else if (shows) {
        mirror->second.visible = true;
    }
    ui::Message message{{"t", "window"}, {"label", label}, {"action", ui::actionName(action)}};
    if (shows) {
        sendWake(std::move(message));
    } else if (m_state == State::Running) {
        ++m_wakes;
        m_link->send(message);
    }
    // Without a process nothing is shown: hiding and unminimising have nothing to do.
    return true;
}

void UiProcess::prepare(const std::string& label) {
    // Pages made ahead are asked for every second while they are foreseen: without a display they
    // are not tried again for a while.
    if (m_mirror.count(label) != 0 && !m_engineFailed && g_get_monotonic_time() >= m_noDisplayUntil) {
        sendWake({{"t", "prepare"}, {"label", label}});
    }
}

void UiProcess::emit(const std::string& name, const nlohmann::ordered_json& payload) {
    if (m_state == State::Running) {
        m_link->send({{"t", "event"}, {"name", name}, {"payload", payload}});
    } else {
        m_backlog.add(name, payload);
    }
}

void UiProcess::end() {
    if (m_pid == 0) {
        return;
    }
    // Copied because m_pid is zeroed before the wait.
    const int pid = m_pid;
    m_link.reset();  // it sees its link close and ends
    // Destroying the link does not run onClosed(), so the state is reset here by hand.
    m_state = State::None;
    m_pid = 0;
    // Polls up to 200 times, 10 ms apart (about 2 s), then kills the child and waits for it
    // without limit.
    for (int waited = 0; waited < 200; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        g_usleep(10000);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool UiProcess::visible(const std::string& label) const {
    const auto it = m_mirror.find(label);
    return it != m_mirror.end() && it->second.visible;
}

bool UiProcess::focused(const std::string& label) const {
    const auto it = m_mirror.find(label);
    // A window counts as focused only while it is also visible.
    return it != m_mirror.end() && it->second.visible && it->second.focused;
}

Reply UiProcess::replyFor(std::uint64_t call) {
    // Captures the generation current when the command arrived.
    return [this, call, generation = m_generation](bool ok, const nlohmann::ordered_json& value) {
        auto deliver = [this, call, generation, ok, value] {
            // An answer for a process that has ended has no page left to settle.
            if (generation == m_generation && m_state == State::Running) {
                m_link->send({{"t", "reply"}, {"call", call}, {"ok", ok}, {"value", value}});
            }
        };
        // Replies may be called from any thread; only the main thread touches m_link.
        if (ownsMainThread()) {
            deliver();
        } else {
            m_callbacks.runOnMain(std::move(deliver));
        }
    };
}

void UiProcess::onMessage(const ui::Message& message) {
    const std::string kind = ui::text(message, "t");
    if (kind == "command") {
        const auto call = message.find("call");
        const auto args = message.find("args");
        if (call == message.end() || !call->is_number_unsigned() || !m_callbacks.command) {
            // Without a numeric call id the command cannot be answered, so it is dropped.
            return;
        }
        m_callbacks.command(
            ui::text(message, "label"), ui::text(message, "cmd"),
            args != message.end() && args->is_object() ? nlohmann::json(*args) : nlohmann::json::object(),
            replyFor(call->get<std::uint64_t>()));
    } else if (kind == "window-state") {
        if (auto mirror = m_mirror.find(ui::text(message, "label")); mirror != m_mirror.end()) {
            // The child's report replaces both flags; unknown labels are ignored.
            mirror->second = Mirror{ui::flag(message, "visible"), ui::flag(message, "focused")};
        }
    } else if (kind == "parent-handle") {
        if (m_callbacks.parentHandle) {
            m_callbacks.parentHandle(ui::text(message, "handle"));
        }
    } else if (kind == "idle") {
        const auto wakes = message.find("wakes");
        const bool current =
            wakes != message.end() && wakes->is_number_unsigned() && wakes->get<std::uint64_t>() == m_wakes;
        const bool shown = std::any_of(m_mirror.begin(), m_mirror.end(),
                                       [](const auto& entry) { return entry.second.visible; });
        // Under automation the driver's session lives in the process: it stays.
        if (m_state == State::Running && current && !shown && !m_config.automation) {
            m_backlog.markEnd();
            // From now on emit() goes to the backlog and sendWake() queues, until onClosed() runs.
            m_state = State::Ending;
            m_link->send({{"t", "exit"}});
            log::info("Shell: nothing is shown: the interface process ends");
        }
    } else if (kind == "handover") {
        const auto held = message.find("held");
        if (held != message.end()) {
            for (const auto& [label, events] : ui::readHeld(*held)) {
                // Events the child still held go back to the backlog for the next child's "start".
                m_backlog.handedOver(label, events);
            }
        }
    } else if (kind == "restart") {
        if (m_callbacks.restart) {
            m_callbacks.restart();
        }
    } else if (kind == "lost") {
        const std::string label = ui::text(message, "label");
        m_mirror.erase(label);
        m_backlog.remove(label);
        // Removed from m_windows too, so no later "start" lists the window.
        std::erase_if(m_windows, [&label](const WindowSettings& w) { return w.label == label; });
        if (m_callbacks.lost) {
            m_callbacks.lost(label);
        }
    } else if (kind == "engine-failed") {
        // Permanent for this object: startAhead(), showing and prepare() refuse from now on.
        m_engineFailed = true;
    } else if (kind == "no-display") {
        // Read and cleared by onClosed() when the child ends.
        m_noDisplay = true;
    } else if (kind == "log") {
        const std::string level = ui::text(message, "level");
        // Any other or missing level is logged as Info.
        log::record(level == "error"  ? log::Level::Error
                    : level == "warn" ? log::Level::Warn
                                      : log::Level::Info,
                    ui::text(message, "text"));
    }
}

void UiProcess::onClosed() {
    // The end is expected only after the app sent "exit" in answer to "idle".
    const bool expected = m_state == State::Ending;
    std::vector<std::string> wereShown;
    for (auto& [label, mirror] : m_mirror) {
        if (mirror.visible) {
            wereShown.push_back(label);
        }
        // With no child, every window counts as hidden and unfocused.
        mirror = Mirror{};
    }
    // UiLink's closed() makes this callback its last step, so destroying the link here is allowed.
    m_link.reset();  // its handler's last step: the link allows it
    m_state = State::None;
    m_pid = 0;
    if (m_callbacks.parentHandle) {
        // An empty handle tells the owner there is none.
        m_callbacks.parentHandle({});
    }
    if (expected) {
        // Wishes that came while it ended go to the next one.
        std::vector<ui::Message> queued;
        // Swapped out first: the first sendWake() starts a child, and the rest go straight to it.
        queued.swap(m_queued);
        for (auto& message : queued) {
            sendWake(std::move(message));
        }
        return;
    }
    m_queued.clear();
    if (m_noDisplay) {
        // Nothing to show windows on (no X server or Wayland compositor reachable): asked again,
        // the app tries again.
        m_noDisplay = false;
        // prepare() is skipped for 60 s; an explicit Show still tries at once.
        m_noDisplayUntil = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        log::error(
            "Shell: the windows cannot be shown: no display could be opened (DISPLAY, WAYLAND_DISPLAY)");
        return;
    }
    log::error("Shell: the interface process ended unexpectedly");
    const gint64 now = g_get_monotonic_time();
    // Keeps only crashes from the last 60 s. With kCrashesPerMinute at 3, the fourth crash in a
    // minute leaves 4 entries, so nothing is reshown.
    while (!m_crashes.empty() && now - m_crashes.front() > 60 * G_USEC_PER_SEC) {
        m_crashes.pop_front();
    }
    m_crashes.push_back(now);
    if (wereShown.empty() || m_crashes.size() > kCrashesPerMinute) {
        return;
    }
    // The windows that were shown come back, with fresh pages.
    for (const auto& label : wereShown) {
        (void)window(label, ports::WindowAction::Show);
    }
}

}  // namespace kelvora::shell
