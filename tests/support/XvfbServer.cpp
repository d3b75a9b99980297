/*
 * Starts and stops a private Xvfb server for tests, with openbox on it when asked, as child
 * processes. The constructor first checks that the tools are on PATH. launch then spawns Xvfb with
 * -displayfd, so the server picks a free display number and writes it back through a pipe. It
 * polls until a client can connect and, with a window manager, until openbox owns WM_S0. kill ends
 * the window manager and then the server with TERM and later KILL, and restart launches again on
 * the recorded display name.
 */
#include "support/XvfbServer.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvora::test {
namespace {

// Asks the shell whether the tool resolves; `command -v` exits with 0 only when it does, and all
// its output is discarded.
bool onPath(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Starts `args` with a PATH lookup and its standard streams on /dev/null, and with keepFd
// duplicated to descriptor 3 when keepFd is not negative. Returns the child's pid, or -1 when
// spawning fails.
pid_t spawn(const std::vector<std::string>& args, int keepFd, const std::string& display) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    // The child gets this process's environment minus any DISPLAY, plus DISPLAY=display when one
    // is given, so Xvfb itself starts with no DISPLAY.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) {
            envText.emplace_back(*e);
        }
    }
    if (!display.empty()) {
        envText.push_back("DISPLAY=" + display);
    }
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (keepFd >= 0) {
        // dup2 leaves descriptor 3 without close-on-exec, so it survives into the child while the
        // pipe's own O_CLOEXEC descriptors close.
        posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Ends a child we started: TERM, and KILL when it is still there after 5 s.
void end(pid_t& pid) {
    // pid is -1 after both the TERM path and the KILL path, so a second call, as from kill() and
    // then the destructor, does nothing.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// A display answers once XOpenDisplay can connect; the connection is closed straight away.
bool answers(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) {
        return false;
    }
    XCloseDisplay(d);
    return true;
}

}  // namespace

XvfbServer::XvfbServer() : XvfbServer(Options{}) {}

XvfbServer::XvfbServer(Options options) : m_options(std::move(options)) {
    // Without the tools no child is started and m_server stays -1, so running() reports false.
    if (!available(m_options.windowManager)) {
        return;
    }
    launch("");
}

XvfbServer::~XvfbServer() {
    kill();
}

bool XvfbServer::available(bool windowManager) {
    return onPath("Xvfb") && (!windowManager || onPath("openbox"));
}

bool XvfbServer::launch(const std::string& displayArg) {
    int pipeFds[2];
    // Xvfb receives the write end as descriptor 3; the parent closes its own copy after spawning,
    // so the read loop below stops at end of file if Xvfb exits without writing.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> args = {"Xvfb"};
    if (!displayArg.empty()) {
        args.push_back(displayArg);
    } else {
        // With no display given, -displayfd lets Xvfb choose the number; restart passes the old
        // ":N" instead.
        args.insert(args.end(), {"-displayfd", "3"});
    }
    args.insert(args.end(), {"-screen", "0", m_options.screen, "-nolisten", "tcp", "-noreset", "+extension",
                             "XTEST", "+extension", "MIT-SHM"});
    m_server = spawn(args, pipeFds[1], "");
    ::close(pipeFds[1]);
    if (m_server <= 0) {
        ::close(pipeFds[0]);
        return false;
    }
    if (displayArg.empty()) {
        std::string number;
        char c = 0;
        // Reads byte by byte up to the newline; for example "99\n" makes m_name ":99". An empty
        // read leaves m_name empty, so the loop below waits out the deadline and returns false.
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        m_name = number.empty() ? "" : ":" + number;
    }
    ::close(pipeFds[0]);
    // One 20 s deadline covers both the server coming up and openbox taking over; if openbox is
    // late, launch still returns true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_name.empty() || !answers(m_name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            end(m_server);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_options.windowManager) {
        m_windowManager = spawn({"openbox", "--sm-disable"}, -1, m_name);
        // openbox owns the WM_S0 selection once it manages the screen.
        Display* d = XOpenDisplay(m_name.c_str());
        const Atom wmSelection = XInternAtom(d, "WM_S0", False);
        while (XGetSelectionOwner(d, wmSelection) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XCloseDisplay(d);
    }
    return true;
}

void XvfbServer::kill() {
    // The window manager goes before the server, and both pids are -1 afterwards.
    end(m_windowManager);
    end(m_server);
}

bool XvfbServer::restart() {
    // kill() leaves m_name as it was, so launch gets ":N", skips -displayfd and asks for the same
    // display number.
    kill();
    // The display number stays the same; Xvfb removes its lock file when it ends.
    return launch(m_name);
}

}  // namespace kelvora::test
