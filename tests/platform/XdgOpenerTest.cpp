#include "platform/linux/XdgOpener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/OwnEnvironment.h"
#include "support/TempDir.h"

namespace kelvora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A stand-in for xdg-open: records where its standard output goes, its argument count and its first
/// argument in "<script>.out" (written whole, then renamed into place).
class RecordingProgram {
public:
    RecordingProgram() : m_script(m_dir / "fake-opener") {
        std::ofstream(m_script) << "#!/bin/sh\n"
                                   "stdout=$(readlink /proc/$$/fd/1)\n"
                                   "printf '%s\\n%s\\n%s' \"$stdout\" \"$#\" \"$1\" > \"$0.partial\"\n"
                                   "mv \"$0.partial\" \"$0.out\"\n";
        fs::permissions(m_script, fs::perms::owner_all);
    }

    std::string path() const { return m_script.string(); }
    fs::path outputPath() const { return fs::path(path() + ".out"); }

    /// The recorded output, once the program has written it (nullopt after 10 s without it).
    std::optional<std::string> awaitOutput() const {
        for (int i = 0; i < 1000 && !fs::exists(outputPath()); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!fs::exists(outputPath())) {
            return std::nullopt;
        }
        std::ifstream in(outputPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    test::TempDir m_dir;
    fs::path m_script;
};

/// Children of this process that have ended but were not collected.
int zombieChildren() {
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ...": comm may contain spaces, so parse after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (state == "Z" && parent == self) {
            ++zombies;
        }
    }
    return zombies;
}

TEST(XdgOpenerTest, PassesTheAddressAsOneUntouchedArgument) {
    const std::vector<std::string> addresses = {
        "https://example.test/path?a=1&b=2#frag",
        "file:///tmp/with space/report.pdf",
        "x'; touch injected; echo '",
        "$(touch injected) `touch injected` $HOME *",
        "https://example.test/\"quoted\"\nsecond line",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        RecordingProgram program;
        XdgOpener opener(program.path());
        auto opened = opener.open(address);
        ASSERT_TRUE(opened.ok()) << opened.message();
        EXPECT_EQ(program.awaitOutput(), "/dev/null\n1\n" + address);
    }
}

TEST(XdgOpenerTest, TheOpenedProgramDoesNotGetWhatTheAppSetForItsOwnProcesses) {
    // Set for the app's own helpers: not handed on. Set by the user before: handed on as it was.
    setenv("KELVORA_TEST_USERS_CHOICE", "user", 1);
    common::setForOwnProcesses("KELVORA_TEST_USERS_CHOICE", "app");
    common::setForOwnProcesses("KELVORA_TEST_APPS_OWN", "app");
    ASSERT_STREQ(std::getenv("KELVORA_TEST_APPS_OWN"), "app");

    test::TempDir dir;
    const fs::path script = dir.path() / "env-opener";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "printf '%s|%s' \"${KELVORA_TEST_APPS_OWN-unset}\" \"$KELVORA_TEST_USERS_CHOICE\" "
           "> \"$0.partial\"\n"
           "mv \"$0.partial\" \"$0.out\"\n";
    fs::permissions(script, fs::perms::owner_all);
    XdgOpener opener(script.string());
    ASSERT_TRUE(opener.open("https://example.test/").ok());
    const fs::path out = script.string() + ".out";
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(out);
    std::string seen;
    std::getline(in, seen);
    EXPECT_EQ(seen, "unset|user");
    unsetenv("KELVORA_TEST_USERS_CHOICE");
    unsetenv("KELVORA_TEST_APPS_OWN");
}

TEST(XdgOpenerTest, RefusesAddressesThatAreNotOneArgument) {
    const std::vector<std::string> addresses = {"", "--version", std::string("a\0b", 3)};
    RecordingProgram program;
    XdgOpener opener(program.path());
    for (const std::string& address : addresses) {
        auto opened = opener.open(address);
        EXPECT_FALSE(opened.ok()) << address;
    }
    EXPECT_FALSE(fs::exists(program.outputPath()));
}

TEST(XdgOpenerTest, ReportsAProgramThatCannotStart) {
    for (const std::string program : {"/nonexistent/kelvora-opener", "kelvora-no-such-opener"}) {
        XdgOpener opener(program);
        auto opened = opener.open("https://example.test/");
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.message().find("Could not start " + program + ": "), std::string::npos)
            << opened.message();
    }
}

TEST(XdgOpenerTest, LeavesNoZombieBehind) {
    RecordingProgram program;
    XdgOpener opener(program.path());
    ASSERT_TRUE(opener.open("https://example.test/").ok());
    ASSERT_TRUE(program.awaitOutput().has_value());
    // The program has written its output; give it time to end and be collected.
    for (int i = 0; i < 1000 && zombieChildren() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace kelvora::platform
