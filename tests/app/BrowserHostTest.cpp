/*
 * Runs the browser host executable as a real child process and checks it from the outside. Each
 * test forks and execs the host with pipes on its standard input and output and a private
 * XDG_RUNTIME_DIR. It writes length-prefixed frames into the input, then polls the relay socket
 * the host creates for the report it publishes. HostProcess owns the child and the two pipe ends
 * the test keeps. BrowserHostTest supplies the temporary runtime folder and the polling helpers,
 * which are needed because the host applies messages asynchronously. The last test drives
 * --install and --uninstall against a fake home folder and reads the manifests they write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/ExtensionBrowserUrl.h"
#include "platform/linux/BrowserRelaySocket.h"
#include "support/TempDir.h"

namespace kelvora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

/// A native-messaging frame: 32-bit length in the machine's byte order, then the bytes.
std::string frame(const std::string& body) {
    // The size is narrowed to 32 bits and copied raw, so it lands in host byte order: on a
    // little-endian machine a 5-byte body is preceded by 05 00 00 00.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(sizeof(length), '\0');
    std::memcpy(out.data(), &length, sizeof(length));
    return out + body;
}

/// The real kelvora-browser-host, started as a browser starts it: arguments, pipes on standard input
/// and output, and the environment's XDG_RUNTIME_DIR.
class HostProcess {
public:
    // The test writes into in[1], which the child reads as standard input, and reads out[0], which
    // the child writes as standard output.
    HostProcess(const std::vector<std::string>& args, const fs::path& runtimeDir,
                const std::vector<std::string>& env = {}) {
        int in[2];
        int out[2];
        // O_CLOEXEC closes the original pipe descriptors at exec, while the dup2 copies on
        // descriptors 0 and 1 survive it, because dup2 does not carry the flag over.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // The child branch only rewires descriptors and the environment, then execs; if exec fails
        // it exits with 127.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            // putenv keeps the pointer rather than a copy; the caller's strings stay alive in the
            // child until execv has built the new environment.
            for (const auto& assignment : env) {
                ::putenv(const_cast<char*>(assignment.c_str()));
            }
            // argv[0] is the host path fixed at build time, followed by the test's arguments.
            std::vector<char*> argv{const_cast<char*>(KELVORA_BROWSER_HOST_PATH)};
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            // execv needs a null-terminated argument array.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // Only reached when execv fails; _Exit keeps the forked copy of the test runner from
            // running destructors and exit handlers.
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only its own ends, so closing m_in is what gives the host end-of-file
        // on its input.
        m_in = in[1];
        m_out = out[0];
    }
    // Closing the input first lets a still-running host end normally; a child that wait() never
    // saw finish is killed and reaped, so no zombie is left.
    ~HostProcess() {
        closeInput();
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // write may accept fewer bytes than asked, so the loop resumes at the offset reached; a
    // failing ASSERT_GT returns from this void method.
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Setting -1 makes a second call, including the one in the destructor, do nothing.
    void closeInput() {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
    }
    /// Exit status, or -1 when it has not ended within `timeout` (it is then killed).
    int wait(std::chrono::milliseconds timeout = 10s) {
        // Polls with WNOHANG every 5 ms until the deadline, so a hung host costs at most
        // `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A signal death is mapped to 128 plus the signal number, e.g. SIGKILL (9) gives
                // 137. Storing the status tells the destructor the child is already reaped.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return *m_status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    /// Everything the host wrote to its standard output so far (without blocking).
    std::string output() {
        std::string text;
        char buffer[4096];
        // A zero poll timeout means the loop stops as soon as nothing is ready; a read of 0 at
        // end-of-file also stops it.
        pollfd ready{m_out, POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::optional<int> m_status;
};

class BrowserHostTest : public ::testing::Test {
protected:
    // Makes the runtime folder private before any host starts, as a real XDG_RUNTIME_DIR is.
    BrowserHostTest() { ::chmod(m_runtime.path().c_str(), 0700); }

    fs::path relayDir() const { return m_runtime / "kelvora-browser"; }
    // The socket is named after the host's process id, e.g. pid 4242 gives
    // kelvora-browser/host-4242.sock.
    fs::path socketOf(const HostProcess& host) const {
        return relayDir() / ("host-" + std::to_string(host.pid()) + ".sock");
    }
    bool awaitSocket(const HostProcess& host) const {
        // Up to 1000 checks 5 ms apart, about five seconds, before giving up.
        for (int i = 0; i < 1000 && !fs::exists(socketOf(host)); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return fs::exists(socketOf(host));
    }
    /// The report the app would read now.
    std::vector<ports::BrowserTabReport> reports() const {
        // Reads through the same relay class the app uses, with a one-second limit.
        return platform::SocketBrowserRelay(relayDir()).reports(1000ms);
    }
    /// Waits until the host's report satisfies `pred` (the host applies messages asynchronously).
    std::optional<ports::BrowserTabReport> awaitReport(
        const std::function<bool(const ports::BrowserTabReport&)>& pred) const {
        // Up to 400 rounds of reading every report plus a 5 ms pause; the first report matching
        // `pred` wins.
        for (int i = 0; i < 400; ++i) {
            for (const auto& report : reports()) {
                if (pred(report)) {
                    return report;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    test::TempDir m_runtime;
};

TEST_F(BrowserHostTest, RelaysTheFocusedTabAndForgetsPrivateWindows) {
    HostProcess host({"chrome-extension://gfeomeclnaffpnmapademajblpdejdgg/"}, m_runtime.path());
    // The folder must be 0700 and the socket 0600 before any message is sent.
    ASSERT_TRUE(awaitSocket(host));
    struct stat info {};
    ASSERT_EQ(::stat(relayDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700);
    ASSERT_EQ(::stat(socketOf(host).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // Before any message: the browser's window is not known to have the focus.
    auto initial = awaitReport([](const auto&) { return true; });
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->family, "chromium");
    // The test process forked the host, so its own pid is the browser pid the host reports.
    EXPECT_EQ(initial->browserPid, ::getpid()) << "the browser is the host's parent";
    EXPECT_FALSE(initial->focused);

    // A title with non-ASCII characters checks that UTF-8 text passes through to the report
    // unchanged.
    host.write(frame(Json{{"type", "focus"},
                          {"focused", true},
                          {"private", false},
                          {"title", "Caf\u00e9 \u2014 menu"},
                          {"url", "https://example.org/menu"}}
                         .dump()));
    auto focused = awaitReport([](const auto& r) { return r.focused; });
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->tabTitle, "Caf\u00e9 \u2014 menu");
    EXPECT_EQ(focused->address, "https://example.org/menu");

    // A private window: whatever it carries is dropped.
    host.write(frame(Json{{"type", "focus"},
                          {"focused", true},
                          {"private", true},
                          {"title", "secret"},
                          {"url", "https://secret.example.org/"}}
                         .dump()));
    auto hidden = awaitReport([](const auto& r) { return r.privateWindow; });
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->tabTitle.empty());
    EXPECT_TRUE(hidden->address.empty());
    // What a sample then takes of the browser's front window: that it is private, no address.
    {
        platform::SocketBrowserRelay relay(relayDir());
        monitor::ExtensionBrowserUrl browserUrl(relay);
        ports::ActiveWindowInfo front;
        front.appName = "Chromium";
        front.title = "Private Heron Page 9999 - Chromium";
        front.processId = ::getpid();
        // The front window carries the test's pid, matching the private report just published.
        const ports::BrowserPage page = browserUrl.pageFor(front, 1000ms);
        EXPECT_TRUE(page.privateWindow);
        EXPECT_EQ(page.address, std::nullopt);
    }

    // Messages split at every byte, several in one write, and junk in between.
    std::string bytes = frame(R"({"type":"hello"})") + frame("not json") +
                        frame(R"({"type":"focus","focused":true,"title":"A","url":"https://a.example/"})");
    // One byte per write forces the host to reassemble frames across reads. The hello frame and
    // the non-JSON frame must neither end the host nor change the report.
    for (char byte : bytes) {
        host.write(std::string(1, byte));
    }
    auto split = awaitReport([](const auto& r) { return r.address == "https://a.example/"; });
    ASSERT_TRUE(split);
    EXPECT_EQ(split->tabTitle, "A");

    // Losing the focus must also clear the address the host reports.
    host.write(frame(R"({"type":"focus","focused":false})"));
    EXPECT_TRUE(awaitReport([](const auto& r) { return !r.focused && r.address.empty(); }));

    // The browser closing the channel ends the host, which takes its socket along.
    host.closeInput();
    // End-of-file on the input is a normal exit, status 0.
    EXPECT_EQ(host.wait(), 0);
    EXPECT_FALSE(fs::exists(socketOf(host)));
    EXPECT_EQ(host.output(), "") << "standard output carries only frames for the browser";
}

TEST_F(BrowserHostTest, AcceptsOneMegabyteAndStopsAtMore) {
    // With a manifest path and an extension id as its arguments, the host reports the browser
    // family as firefox.
    HostProcess host({"/home/ann/.mozilla/native-messaging-hosts/ai.brantel.kelvora.browser.json",
                      "kelvora-browser@brantel.ai"},
                     m_runtime.path());
    ASSERT_TRUE(awaitSocket(host));
    const std::string prefix =
        R"({"type":"focus","focused":true,"title":"Big","url":"https://example.org/?q=)";
    const std::string suffix = R"("})";
    // The x padding sizes the body to exactly 1048576 bytes: the prefix plus the padding plus the
    // two-character suffix.
    std::string body = prefix + std::string(1024 * 1024 - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(body.size(), 1024u * 1024u);
    host.write(frame(body));
    auto big = awaitReport([](const auto& r) { return r.tabTitle == "Big"; });
    ASSERT_TRUE(big);
    EXPECT_EQ(big->family, "firefox");
    EXPECT_EQ(big->address,
              "https://example.org/?q=" + std::string(body.size() - prefix.size() - suffix.size(), 'x'));

    // One byte over the limit: only the length is sent, and the host gives up at once.
    const std::uint32_t tooLong = 1024 * 1024 + 1;
    // Only the header is sent, with a length of 1048577; the host must exit with status 1 before
    // any body arrives and remove its socket.
    std::string header(sizeof(tooLong), '\0');
    std::memcpy(header.data(), &tooLong, sizeof(tooLong));
    host.write(header);
    EXPECT_EQ(host.wait(), 1);
    EXPECT_FALSE(fs::exists(socketOf(host)));
}

TEST_F(BrowserHostTest, MessagesOfAnyShapeAreIgnoredNotFatal) {
    HostProcess host({"chrome-extension://gfeomeclnaffpnmapademajblpdejdgg/"}, m_runtime.path());
    ASSERT_TRUE(awaitSocket(host));
    // Found by fuzzing: a "type" that is not text ended the host with an exception.
    for (const char* message :
         {R"({"type":1})", R"({"type":null})", R"({"type":["focus"]})", R"({"type":{"focus":true}})",
          R"({"type":"focus","focused":"yes","title":7})"}) {
        // None of these frames carries a usable type or correctly typed fields; each must be
        // skipped without ending the process.
        host.write(frame(message));
    }
    // A valid frame after the bad ones shows the host is still reading and publishing.
    host.write(frame(R"({"type":"focus","focused":true,"title":"After","url":"https://after.example/"})"));
    auto after = awaitReport([](const auto& r) { return r.tabTitle == "After"; });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->address, "https://after.example/");
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(BrowserHostTest, RefusesAnOpenRelayFolderAndUnknownCallers) {
    // The relay folder exists, world-writable, before the host starts; the host must exit with
    // status 1 and create no socket in it.
    fs::create_directory(relayDir());
    ::chmod(relayDir().c_str(), 0777);
    HostProcess open({"chrome-extension://gfeomeclnaffpnmapademajblpdejdgg/"}, m_runtime.path());
    EXPECT_EQ(open.wait(), 1);
    EXPECT_TRUE(fs::is_empty(relayDir()));

    // An argument that is neither a browser launch nor a known option gives exit status 2.
    HostProcess stranger({"--something"}, m_runtime.path());
    EXPECT_EQ(stranger.wait(), 2);
}

TEST(BrowserHostInstallTest, RegistersWithTheBrowsersFoundAndRemovesAgain) {
    test::TempDir home;
    // The chromium and mozilla folders stand for browsers that are installed; google-chrome is
    // absent on purpose.
    fs::create_directories(home / ".config" / "chromium");
    fs::create_directories(home / ".mozilla");
    const fs::path profile = home / "custom-profile";
    const std::string homeVar = "HOME=" + home.path().string();
    const std::string configVar = "XDG_CONFIG_HOME=" + (home / ".config").string();
    // Runs the host with HOME and XDG_CONFIG_HOME pointing into the temporary home, closes its
    // input at once and returns its exit status.
    const auto run = [&](std::vector<std::string> args) {
        HostProcess process(args, home.path(), {homeVar, configVar});
        process.closeInput();
        return process.wait();
    };
    // The profile a user knows (the folder given to --user-data-dir); the manifest goes into its
    // NativeMessagingHosts, where Chromium looks. Given that folder itself, it is used as it is.
    const fs::path second = home / "second-profile";
    // A profile folder gets NativeMessagingHosts appended; a path already ending in
    // NativeMessagingHosts is used as given; the Firefox folder gets native-messaging-hosts
    // appended.
    ASSERT_EQ(run({"--install", "--chromium-dir", profile.string(), "--chromium-dir",
                   (second / "NativeMessagingHosts").string(), "--firefox-dir", (home / "ff").string()}),
              0);

    const auto read = [](const fs::path& file) {
        std::ifstream in(file);
        // Parsing without exceptions turns a missing or broken file into a discarded value, which
        // the is_object check then rejects.
        return Json::parse(in, nullptr, false);
    };
    const auto chromium =
        read(home / ".config/chromium/NativeMessagingHosts/ai.brantel.kelvora.browser.json");
    ASSERT_TRUE(chromium.is_object());
    EXPECT_EQ(chromium["name"], "ai.brantel.kelvora.browser");
    EXPECT_EQ(chromium["type"], "stdio");
    // The manifest names the host by its canonical path.
    EXPECT_EQ(chromium["path"], fs::canonical(KELVORA_BROWSER_HOST_PATH).string());
    EXPECT_EQ(chromium["allowed_origins"],
              Json::array({"chrome-extension://gfeomeclnaffpnmapademajblpdejdgg/"}));
    const auto firefox = read(home / ".mozilla/native-messaging-hosts/ai.brantel.kelvora.browser.json");
    // The Firefox manifest lists extension ids rather than origins.
    EXPECT_EQ(firefox["allowed_extensions"], Json::array({"kelvora-browser@brantel.ai"}));
    EXPECT_FALSE(firefox.contains("allowed_origins"));
    EXPECT_TRUE(fs::exists(profile / "NativeMessagingHosts/ai.brantel.kelvora.browser.json"));
    EXPECT_FALSE(fs::exists(profile / "ai.brantel.kelvora.browser.json"));
    EXPECT_TRUE(fs::exists(second / "NativeMessagingHosts/ai.brantel.kelvora.browser.json"));
    EXPECT_TRUE(fs::exists(home / "ff/native-messaging-hosts/ai.brantel.kelvora.browser.json"));
    EXPECT_FALSE(fs::exists(home / ".config/google-chrome")) << "browsers not installed are left alone";

    // Uninstall removes the manifests from the default browser folders.
    ASSERT_EQ(run({"--uninstall"}), 0);
    EXPECT_FALSE(fs::exists(home / ".config/chromium/NativeMessagingHosts/ai.brantel.kelvora.browser.json"));
    EXPECT_FALSE(fs::exists(home / ".mozilla/native-messaging-hosts/ai.brantel.kelvora.browser.json"));
}

}  // namespace
}  // namespace kelvora::app
