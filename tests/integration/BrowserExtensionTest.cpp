// The companion extension in a real Chromium under a private X server with a window manager: the
// extension reports through the real native-messaging host, and the address is taken for the front
// window only, without credentials, and never for a private window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monitor/ExtensionBrowserUrl.h"
#include "platform/linux/BrowserRelaySocket.h"
#include "support/TempDir.h"
#include "support/TestServices.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

/// A child process in its own process group, output to a log file; the group is ended on destruction.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log,
          int keepFd = -1) {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (keepFd >= 0) {
                ::fcntl(keepFd, F_SETFD, 0);
            }
            for (const auto& [name, value] : env) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            std::vector<char*> args;
            for (auto& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            std::_Exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Waits for the child to end by itself: its exit status, or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        for (auto deadline = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    void stop() {
        if (m_pid <= 0) {
            return;
        }
        ::kill(-m_pid, SIGTERM);
        if (wait(5s) < 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

/// Answers every HTTP request on a loopback port with one small page.
class PageServer {
public:
    explicit PageServer(std::string html) : m_html(std::move(html)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(m_fd, 16), 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PageServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    void serve() {
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) {
                continue;
            }
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            pollfd readable{connection, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 2000) == 1) {
                const ssize_t n = ::read(connection, buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                         std::to_string(m_html.size()) + "\r\nConnection: close\r\n\r\n" +
                                         m_html;
            (void)!::write(connection, response.data(), response.size());
            ::close(connection);
        }
    }

    std::string m_html;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// The front window as the activity sampler sees it: _NET_ACTIVE_WINDOW, its _NET_WM_NAME, the class
/// of WM_CLASS and _NET_WM_PID.
std::optional<ports::ActiveWindowInfo> frontWindow(Display* display) {
    const auto property = [&](Window window, const char* name, Atom type) -> std::optional<std::string> {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type,
                               &actual, &format, &count, &after, &data) != Success ||
            data == nullptr) {
            return std::nullopt;
        }
        std::string bytes(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
        if (format == 32) {  // Xlib hands 32-bit items as longs
            bytes.assign(reinterpret_cast<char*>(data), count * sizeof(long));
        }
        XFree(data);
        return bytes;
    };
    const auto active = property(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || active->size() < sizeof(long)) {
        return std::nullopt;
    }
    long id = 0;
    std::memcpy(&id, active->data(), sizeof(id));
    if (id == 0) {
        return std::nullopt;
    }
    const auto window = static_cast<Window>(id);
    ports::ActiveWindowInfo info;
    info.windowId = window;
    info.title = property(window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False)).value_or("");
    if (const auto klass = property(window, "WM_CLASS", XA_STRING)) {
        const auto split = klass->find('\0');
        info.appName = split == std::string::npos ? *klass : klass->substr(split + 1);
        while (!info.appName.empty() && info.appName.back() == '\0') {
            info.appName.pop_back();
        }
    }
    if (const auto pid = property(window, "_NET_WM_PID", XA_CARDINAL); pid && pid->size() >= sizeof(long)) {
        long value = 0;
        std::memcpy(&value, pid->data(), sizeof(value));
        info.processId = value;
    }
    return info;
}

/// The end of a log file, for failure messages.
std::string tail(const fs::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

template <typename T>
std::optional<T> waitFor(std::chrono::seconds timeout, const std::function<std::optional<T>()>& probe) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        if (auto found = probe()) {
            return found;
        }
    }
    return std::nullopt;
}

/// What differs between the browsers under test.
struct BrowserKind {
    const char* program;
    const char* family;
    const char* appName;      ///< the class of WM_CLASS of its windows
    const char* titleSuffix;  ///< what the browser appends to the tab's title in the window title
    const char* privateFlag;  ///< opens a private window
};

std::ostream& operator<<(std::ostream& out, const BrowserKind& kind) {
    return out << kind.program;
}

class BrowserExtensionTest : public ::testing::TestWithParam<BrowserKind> {};

/// The process ids of the native hosts alive now, from their sockets ("host-PID.sock") in `relayDir`.
std::vector<pid_t> liveHosts(const fs::path& relayDir) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(relayDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("host-") && name.ends_with(".sock")) {
            const pid_t pid = static_cast<pid_t>(std::stol(name.substr(5, name.size() - 10)));
            if (::kill(pid, 0) == 0) {
                pids.push_back(pid);
            }
        }
    }
    return pids;
}

/// A private D-Bus session bus: Firefox hands a second invocation over to the running one through it.
std::optional<std::string> startBus(std::optional<Child>& bus, const fs::path& dir) {
    const auto program = findProgram("dbus-daemon");
    if (!program) {
        return std::nullopt;
    }
    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    bus.emplace(std::vector<std::string>{*program, "--session", "--nofork",
                                         "--print-address=" + std::to_string(addressPipe[1])},
                std::map<std::string, std::string>{}, dir / "dbus.log", addressPipe[1]);
    ::close(addressPipe[1]);
    std::string address;
    char c = 0;
    pollfd readable{addressPipe[0], POLLIN, 0};
    while (::poll(&readable, 1, 30000) == 1 && ::read(addressPipe[0], &c, 1) == 1 && c != '\n') {
        address += c;
    }
    ::close(addressPipe[0]);
    return address.empty() ? std::nullopt : std::optional<std::string>(address);
}

TEST_P(BrowserExtensionTest, ReportsTheFrontTabAndNeverAPrivateOne) {
    const BrowserKind& kind = GetParam();
    const bool firefox = std::string_view(kind.family) == "firefox";
    const auto browserProgram = findProgram(kind.program);
    const auto xvfb = findProgram("Xvfb");
    const auto openbox = findProgram("openbox");
    if (!browserProgram || !xvfb || !openbox) {
        if (test::servicesRequired()) {
            FAIL() << kind.program << ", Xvfb and openbox are needed (scripts/install-deps.sh)";
        }
        GTEST_SKIP() << kind.program << ", Xvfb or openbox missing";
    }
    test::TempDir dir;
    const fs::path runtime = dir / "runtime";
    const fs::path profile = dir / "profile";
    const fs::path home = dir / "home";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    fs::create_directories(home / ".mozilla");
    fs::create_directories(dir / "pages");
    fs::create_directories(profile);
    std::ofstream(dir / "pages" / "one.html")
        << "<html><head><title>Relay one</title></head><body>1</body></html>";
    std::ofstream(dir / "pages" / "secret.html")
        << "<html><head><title>Relay secret</title></head><body>s</body></html>";
    PageServer server("<html><head><title>Relay two</title></head><body>2</body></html>");

    // A private X server with a window manager, so that focus and _NET_ACTIVE_WINDOW behave as on a
    // desktop, and a private session bus.
    int displayPipe[2];
    ASSERT_EQ(::pipe2(displayPipe, O_CLOEXEC), 0);
    Child xserver({*xvfb, "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp"},
                  {}, dir / "xvfb.log", displayPipe[1]);
    ::close(displayPipe[1]);
    std::string displayNumber;
    char c = 0;
    pollfd readable{displayPipe[0], POLLIN, 0};
    while (::poll(&readable, 1, 30000) == 1 && ::read(displayPipe[0], &c, 1) == 1 && c != '\n') {
        displayNumber += c;
    }
    ::close(displayPipe[0]);
    ASSERT_FALSE(displayNumber.empty()) << "Xvfb did not start";
    const std::string display = ":" + displayNumber;
    Child windowManager({*openbox}, {{"DISPLAY", display}}, dir / "openbox.log");
    std::optional<Child> bus;
    const auto busAddress = startBus(bus, dir.path());
    ASSERT_TRUE(busAddress) << "dbus-daemon did not start";

    const std::map<std::string, std::string> env{{"DISPLAY", display},
                                                 {"HOME", home.string()},
                                                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                 {"XDG_RUNTIME_DIR", runtime.string()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", *busAddress}};
    // The host's manifest: Chromium reads it from the profile given by --user-data-dir, Firefox from
    // ~/.mozilla, which --install finds.
    Child install({KELVORA_BROWSER_HOST_PATH, "--install", "--chromium-dir", profile.string()}, env,
                  dir / "install.log");
    ASSERT_EQ(install.wait(30s), 0);

    std::vector<std::string> common;
    if (firefox) {
        // The unpacked extension through a proxy file, enabled without a prompt; ESR builds accept
        // unsigned extensions when told so.
        fs::create_directories(profile / "extensions");
        std::ofstream(profile / "extensions" / "kelvora-browser@brantel.ai")
            << KELVORA_EXTENSION_SOURCE_DIR "/";
        std::ofstream(profile / "user.js") << R"(user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("app.update.enabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("network.http.phishy-userpass-length", 255);
)";
        common = {*browserProgram, "--profile", profile.string()};
    } else {
        common = {*browserProgram,
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-background-networking",
                  "--no-first-run",
                  "--disable-component-update",
                  "--disable-sync",
                  "--no-default-browser-check",
                  "--password-store=basic",
                  "--user-data-dir=" + profile.string(),
                  "--load-extension=" KELVORA_EXTENSION_SOURCE_DIR};
    }
    const auto browserArgs = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::string onePage = "file://" + (dir / "pages" / "one.html").string();
    Child browser(browserArgs({onePage}), env, dir / "browser.log");

    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
    ASSERT_TRUE(x);
    platform::SocketBrowserRelay relay(runtime / "kelvora-browser");
    monitor::ExtensionBrowserUrl browserUrl(relay);
    std::vector<std::string> everything;  // every report seen, for the privacy checks at the end
    std::vector<std::string> addresses;
    const auto addressOfFrontWindow = [&](const std::string& tabTitle) -> std::optional<std::string> {
        for (const auto& report : relay.reports(1000ms)) {
            everything.push_back(report.tabTitle + " " + report.windowTitle + " " + report.address);
            addresses.push_back(report.address);
        }
        const auto front = frontWindow(x.get());
        if (!front || front->title != tabTitle + kind.titleSuffix) {
            return std::nullopt;
        }
        return browserUrl.addressFor(*front, 1000ms);
    };

    // 1. The page in front: its address, for the window of the browser process that reports it.
    const auto first = waitFor<std::string>(120s, [&] { return addressOfFrontWindow("Relay one"); });
    ASSERT_TRUE(first) << "no address for the front window ("
                       << (frontWindow(x.get()) ? frontWindow(x.get())->title : std::string("none")) << "), "
                       << relay.reports(1000ms).size() << " reports\n"
                       << tail(dir / "browser.log") << tail(profile / "extensions.json")
                       << tail(dir / "install.log");
    EXPECT_EQ(*first, onePage);
    const auto front = frontWindow(x.get());
    ASSERT_TRUE(front);
    EXPECT_EQ(front->appName, kind.appName);
    const auto reports = relay.reports(1000ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].family, kind.family);
    EXPECT_EQ(reports[0].browserPid, front->processId.value_or(-1))
        << "the host runs for the window's process";
    // The same title in another process's window gives nothing.
    auto stranger = *front;
    stranger.processId = *front->processId + 1;
    EXPECT_EQ(browserUrl.addressFor(stranger, 1000ms), std::nullopt);

    // 1b. The native host killed: the extension connects again on its own, with no tab event, and the
    // new host knows the front window's address at once.
    const auto hostsBefore = liveHosts(runtime / "kelvora-browser");
    ASSERT_EQ(hostsBefore.size(), 1u);
    ASSERT_EQ(::kill(hostsBefore[0], SIGKILL), 0);
    const auto again = waitFor<std::string>(30s, [&]() -> std::optional<std::string> {
        const auto hosts = liveHosts(runtime / "kelvora-browser");
        if (hosts.size() != 1 || hosts[0] == hostsBefore[0]) {
            return std::nullopt;
        }
        return addressOfFrontWindow("Relay one");
    });
    ASSERT_TRUE(again) << "no new host reported the front window after the first was killed\n"
                       << tail(dir / "browser.log");
    EXPECT_EQ(*again, onePage);

    // 2. A new window on a loopback page, opened with a user name and password in the address.
    const std::string port = std::to_string(server.port());
    Child opener(browserArgs({"--new-window", "http://ann:hunter2@127.0.0.1:" + port + "/two.html"}), env,
                 dir / "browser-2.log");
    EXPECT_EQ(opener.wait(60s), 0) << "the second invocation hands over to the running browser";
    const auto second = waitFor<std::string>(60s, [&] { return addressOfFrontWindow("Relay two"); });
    ASSERT_TRUE(second) << tail(dir / "browser.log");
    EXPECT_EQ(*second, "http://127.0.0.1:" + port + "/two.html");

    // 3. A private window in front: no address, and nothing of it ever reaches a report.
    Child incognito(browserArgs({kind.privateFlag, "file://" + (dir / "pages" / "secret.html").string()}),
                    env, dir / "browser-3.log");
    EXPECT_EQ(incognito.wait(60s), 0);
    const auto privateFront =
        waitFor<ports::ActiveWindowInfo>(60s, [&]() -> std::optional<ports::ActiveWindowInfo> {
            auto window = frontWindow(x.get());
            return window && window->title.starts_with("Relay secret") ? window : std::nullopt;
        });
    ASSERT_TRUE(privateFront);
    const auto unfocused = waitFor<bool>(30s, [&]() -> std::optional<bool> {
        const auto now = relay.reports(1000ms);
        return !now.empty() && !now[0].focused ? std::optional<bool>(true) : std::nullopt;
    });
    EXPECT_TRUE(unfocused) << "the browser's report still names a focused window";
    EXPECT_EQ(browserUrl.addressFor(*privateFront, 1000ms), std::nullopt);
    // Nothing of the private window ever reached a report; no address carried the password. (A tab's
    // title may show the typed address while it loads, credentials and all: titles serve matching only
    // and are never recorded.)
    for (const auto& seen : everything) {
        EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    }
    for (const auto& address : addresses) {
        EXPECT_EQ(address.find("hunter2"), std::string::npos) << address;
    }
}

// Firefox ESR, which can be told to accept an unsigned extension, and Chromium.
INSTANTIATE_TEST_SUITE_P(Browsers, BrowserExtensionTest,
                         ::testing::Values(BrowserKind{"chromium", "chromium", "Chromium", " - Chromium",
                                                       "--incognito"},
                                           BrowserKind{"firefox-esr", "firefox", "firefox-esr",
                                                       " \u2014 Mozilla Firefox", "--private-window"}),
                         [](const auto& browserInfo) { return std::string(browserInfo.param.family); });

}  // namespace
}  // namespace kelvora
