// The interface process: the app starts it (the same program, with ui::kOption) when a window is to be
// shown, and it ends once no window is shown and no page is left, taking the web engine's memory
// with it. It holds no state of its own that outlives it: what the windows' next pages need goes
// back to the app as it ends.
#include "shell/InterfaceProcess.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/Log.h"
#include "shell/EngineMemory.h"
#include "shell/UiLink.h"
#include "shell/UiProtocol.h"
#include "shell/WebEngineModule.h"
#include "shell/WindowHost.h"

namespace kelvora::shell {

namespace {

struct Process {
    int fd = -1;
    std::unique_ptr<UiLink> link;
    std::unique_ptr<WindowHost> host;
    GtkApplication* application = nullptr;
    std::map<std::uint64_t, Reply> pendingCalls;
    std::uint64_t lastCall = 0;
    /// The "window" and "prepare" messages taken: "idle" names them, so that the app can tell an
    /// "idle" sent before its latest wish from a current one.
    std::uint64_t wakes = 0;
};

Process* g_process = nullptr;

/// The app's log writes this process's records (to its file too), in order with its own.
void forwardRecord(log::Level level, std::string_view message) {
    static constexpr const char* kLevels[] = {"info", "warn", "error"};
    if (g_process != nullptr && g_process->link && g_process->link->open() &&
        g_main_context_is_owner(g_main_context_default()) != FALSE) {
        g_process->link->send(
            {{"t", "log"}, {"level", kLevels[static_cast<int>(level)]}, {"text", std::string(message)}});
        return;
    }
    log::writeLine(stdout, std::string("[ui] ") + std::string(message));
}

[[noreturn]] void end(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

WindowHostEvents eventsFor(Process& p) {
    WindowHostEvents events;
    events.command = [&p](const std::string& label, const std::string& cmd, const nlohmann::json& args,
                          Reply reply) {
        const std::uint64_t call = ++p.lastCall;
        p.pendingCalls.emplace(call, std::move(reply));
        p.link->send({{"t", "command"}, {"call", call}, {"label", label}, {"cmd", cmd}, {"args", args}});
    };
    events.windowState = [&p](const std::string& label, bool visible, bool focused) {
        p.link->send({{"t", "window-state"}, {"label", label}, {"visible", visible}, {"focused", focused}});
    };
    events.parentHandle = [&p](const std::string& handle) {
        p.link->send({{"t", "parent-handle"}, {"handle", handle}});
    };
    events.idle = [&p] { p.link->send({{"t", "idle"}, {"wakes", p.wakes}}); };
    events.restart = [&p] { p.link->send({{"t", "restart"}}); };
    events.lost = [&p](const std::string& label) { p.link->send({{"t", "lost"}, {"label", label}}); };
    events.engineFailed = [&p](const std::string& why) {
        p.link->send({{"t", "engine-failed"}, {"why", why}});
    };
    return events;
}

void onMessage(Process& p, const ui::Message& message) {
    const std::string kind = ui::text(message, "t");
    if (kind == "start") {
        auto start = ui::readStart(message);
        if (!start || p.host) {
            log::error("Shell: the interface process got a malformed or second start");
            return;
        }
        p.host = std::make_unique<WindowHost>(p.application, start->config, eventsFor(p));
        p.host->start(start->windows, start->held);
        if (start->loadEngine) {
            p.host->loadEngine();
        }
        return;
    }
    if (!p.host) {
        return;
    }
    if (kind == "window") {
        ++p.wakes;
        if (const auto action = ui::actionNamed(ui::text(message, "action"))) {
            (void)p.host->window(ui::text(message, "label"), *action);
        }
    } else if (kind == "prepare") {
        ++p.wakes;
        p.host->preparePage(ui::text(message, "label"));
    } else if (kind == "event") {
        const auto payload = message.find("payload");
        p.host->emit(ui::text(message, "name"), payload != message.end() ? *payload : ui::Message());
    } else if (kind == "reply") {
        const auto call = message.find("call");
        if (call == message.end() || !call->is_number_unsigned()) {
            return;
        }
        const auto pending = p.pendingCalls.find(call->get<std::uint64_t>());
        if (pending == p.pendingCalls.end()) {
            return;
        }
        Reply reply = std::move(pending->second);
        p.pendingCalls.erase(pending);
        const auto value = message.find("value");
        reply(ui::flag(message, "ok"), value != message.end() ? *value : ui::Message());
    } else if (kind == "exit") {
        // What the next pages need goes back first; then the process ends, windows and engine with it.
        p.link->send(ui::handover(p.host->handover()));
        p.link->flush();
        end(0);
    }
}

void activate(GtkApplication* application, gpointer data) {
    auto* p = static_cast<Process*>(data);
    if (p->application != nullptr) {
        return;
    }
    p->application = application;
    g_application_hold(G_APPLICATION(application));
    p->link = std::make_unique<UiLink>(
        p->fd, [p](const ui::Message& message) { onMessage(*p, message); },
        [] {
            // The app is gone (or ended the link): so are its windows.
            end(0);
        });
}

}  // namespace

bool isInterfaceProcess(int argc, char** argv) {
    return argc >= 2 && ui::kOption == argv[1];
}

int runInterfaceProcess(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s %s FD APP_ID [MODULE_FD MODULE_PATH] (started by the app itself)\n",
                     argv[0], std::string(ui::kOption).c_str());
        return 2;
    }
    char* rest = nullptr;
    const long fd = std::strtol(argv[2], &rest, 10);
    struct stat st {};
    if (rest == argv[2] || *rest != '\0' || fd < 3 || fd > 1024 || fstat(static_cast<int>(fd), &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "%s: the interface process is started by the app, with its link's socket\n",
                     argv[0]);
        return 2;
    }
    ::close(4);  // the program file it was started from
    if (argc == 6) {
        // The web engine module the app found (and checked) as it started.
        useWebEngineModuleFile(static_cast<int>(std::strtol(argv[4], nullptr, 10)), argv[5]);
    }
    // Its life is the link's: it ends when the app does. A terminal's Ctrl-C or a session's end
    // reaches the app, which ends in order and closes the link; the windows meanwhile stay.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_IGN);
    }
    // Started through /proc/self/exe, it would be listed as "exe".
    prctl(PR_SET_NAME, "kelvora-ui", 0, 0, 0);
    WindowHost::preferCpuRendering();
    prepareEngineEnvironment();

    static Process process;
    process.fd = static_cast<int>(fd);
    g_process = &process;
    log::setRecordSink(&forwardRecord);
    // The same identifier as the app's, so that desktops match the windows with its desktop entry;
    // not unique, so that it is not registered (the app holds the name).
    GtkApplication* application = gtk_application_new(argv[3], G_APPLICATION_NON_UNIQUE);
    g_signal_connect_data(application, "activate", reinterpret_cast<GCallback>(&activate), &process, nullptr,
                          G_CONNECT_DEFAULT);
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        // Said to the app, which does not start the windows again at once for it.
        const std::string line = "{\"t\":\"no-display\"}\n";
        (void)::send(process.fd, line.data(), line.size(), MSG_NOSIGNAL);
        end(1);
    }
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, programOnly);
    end(status);
}

}  // namespace kelvora::shell
