// What an installation may do with an update, decided from where the program runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "updater/Updater.h"

namespace kelvora::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterTest, TellsBundlePackageAndBuildTreeApart) {
    test::TempDir dir;
    const fs::path bundle = dir / "opt/kelvora";
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / "VERSION") << "3.5.12\n";
    std::ofstream(bundle / "install.sh") << "#!/bin/sh\n";

    // A bundle is a bin folder whose parent holds VERSION and install.sh. The root reported is
    // that parent, and the name is the executable's own file name.
    const Installation b = classifyExecutable(bundle / "bin/kelvora");
    EXPECT_EQ(b.kind, InstallKind::Bundle);
    EXPECT_EQ(b.root, bundle);
    EXPECT_EQ(b.executableName, "kelvora");
    // A path under /usr/bin counts as a package install, and a path in a build tree counts as
    // unmanaged.
    EXPECT_EQ(classifyExecutable("/usr/bin/kelvora").kind, InstallKind::Package);
    EXPECT_EQ(classifyExecutable(dir / "build/src/app/kelvora-headless").kind, InstallKind::Unmanaged);
    // A bin folder without the bundle's files is no bundle.
    fs::create_directories(dir / "other/bin");
    EXPECT_EQ(classifyExecutable(dir / "other/bin/kelvora").kind, InstallKind::Unmanaged);
}

TEST(UpdaterTest, PackageAndBuildTreeInstallsOnlyReport) {
    const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    // A release newer than the running 3.5.12. install() must refuse it for package and build-tree
    // installs while naming the version it found.
    Release release;
    release.version = *SemVer::parse("3.5.13");
    release.url = "https://releases.invalid/kelvora.tar.gz";
    release.signature = "c2ln";
    for (const char* exe : {"/usr/bin/kelvora", "/tmp/build/src/app/kelvora-headless"}) {
        SCOPED_TRACE(exe);
        // Designated initializers fill only the endpoint and the public key, so the other settings
        // keep their defaults.
        auto updater = Updater::create({.endpoint = "https://releases.invalid/latest.json", .publicKey = key},
                                       *SemVer::parse("3.5.12"), classifyExecutable(exe));
        ASSERT_TRUE(updater) << updater.message();
        auto installed = (*updater)->install(release);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.message().find("3.5.13 is available"), std::string::npos) << installed.message();
    }
    // The deb's own target key comes first in the manifest.
    auto deb = Updater::create({.endpoint = "https://r.invalid/l.json", .publicKey = key},
                               *SemVer::parse("3.5.12"), classifyExecutable("/usr/bin/kelvora"));
    ASSERT_TRUE(deb);
    EXPECT_EQ((*deb)->target().keys().front(), "linux-" + buildArch() + "-deb");
}

TEST(UpdaterTest, SettingsAreCheckedWhenRegistered) {
    const SemVer current = *SemVer::parse("3.5.12");
    const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    // Plain http is refused for a remote host, ftp is refused even for a loopback address, and so
    // is a key that does not parse.
    EXPECT_FALSE(
        Updater::create({.endpoint = "http://releases.example/latest.json", .publicKey = key}, current, {}));
    EXPECT_FALSE(Updater::create({.endpoint = "ftp://127.0.0.1/latest.json", .publicKey = key}, current, {}));
    EXPECT_FALSE(
        Updater::create({.endpoint = "https://r.test/latest.json", .publicKey = "nonsense"}, current, {}));
    // Plain http passes only for loopback names and addresses, IPv6 included, while https may
    // carry placeholders.
    for (const char* ok : {"http://127.0.0.1:8787/releases/latest.json", "http://localhost/l.json",
                           "http://[::1]:9/l.json", "https://r.test/latest.json?v={{current_version}}"}) {
        // The default Installation {} is enough here, so these results depend on the settings
        // alone.
        auto u = Updater::create({.endpoint = ok, .publicKey = key}, current, {});
        ASSERT_TRUE(u) << ok << ": " << u.message();
        EXPECT_TRUE((*u)->enabled());
    }
    // No key: updates are off, and a check says so.
    auto off = Updater::create({.endpoint = "https://r.test/latest.json", .publicKey = ""}, current, {});
    ASSERT_TRUE(off);
    EXPECT_FALSE((*off)->enabled());
    EXPECT_FALSE((*off)->check());
}

/// Writes an executable file.
void program(const fs::path& path, const std::string& text) {
    // Parent folders are made first. owner_all then replaces the permissions with read, write and
    // execute for the owner only, so the file can be run.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(UpdaterTest, ANewProgramMustAnswerVersionBeforeItIsPutInPlace) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        bool runs;
        const char* reason;
    };
    // Each case is a program placed where a new version would go. runs tells whether the probe
    // must accept it, and reason is text its refusal must contain. The ELF literal is split
    // because a hex escape takes every following hex digit, so \x7fE would become one escape. The
    // count 7 keeps exactly its first 7 bytes, which are followed by 64 zero bytes. The crash case
    // has the shell kill itself with SIGSEGV, reported as signal 11.
    const Case cases[] = {
        {"answers", "#!/bin/sh\necho kelvora 3.5.13\n", true, ""},
        {"a missing library (the loader exits 127)", "#!/bin/sh\nexit 127\n", false, "status 127"},
        {"another processor architecture",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(64, '\0'),
         false, "status 127"},
        {"another version", "#!/bin/sh\necho kelvora 3.5.12\n", false, "did not name 3.5.13"},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", false, "signal 11"},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", false, "within 500 ms"},
        {"hangs after its answer", "#!/bin/sh\necho kelvora 3.5.13\nexec sleep 30 >/dev/null\n", false,
         "within 500 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path exe = dir / c.what / "kelvora";
        program(exe, c.text);
        const auto start = std::chrono::steady_clock::now();
        // In the hang cases, exec replaces the shell with a 30 s sleep, so the probe must stop
        // waiting at 500 ms. Printing the right answer is not enough: a program still running
        // after the limit fails too.
        auto ran = probeVersion(exe, "3.5.13", std::chrono::milliseconds(500));
        // Finishing well under 5 s shows the 30 s sleeps were not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(ran.ok(), c.runs) << (ran ? "" : ran.message());
        if (!ran) {
            EXPECT_NE(ran.message().find(c.reason), std::string::npos) << ran.message();
        }
    }
}

TEST(UpdaterTest, AFailedVersionIsRememberedAndAnInterruptedUpdatesFoldersGo) {
    test::TempDir dir;
    const fs::path bundle = dir / "opt/kelvora";
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / "VERSION") << "3.5.12\n";
    std::ofstream(bundle / "install.sh") << "#!/bin/sh\n";
    const Installation installation = classifyExecutable(bundle / "bin/kelvora");
    ASSERT_EQ(installation.kind, InstallKind::Bundle);

    EXPECT_FALSE(versionFailed(installation, "3.5.13"));
    // Recording the same version twice is allowed and leaves it marked. The record is kept per
    // version, so 3.5.14 stays untried.
    recordFailedVersion(installation, "3.5.13");
    recordFailedVersion(installation, "3.5.13");
    EXPECT_TRUE(versionFailed(installation, "3.5.13"));
    EXPECT_FALSE(versionFailed(installation, "3.5.14")) << "a newer release is tried";

    // Two folders an interrupted update left, one an install in progress holds, and others.
    for (const char* name : {".kelvora.update-abc123", ".kelvora.update-XyZ789", ".kelvora.update-busy00",
                             ".kelvora.previous", ".other.update-abc123", "notes"}) {
        fs::create_directories(dir / "opt" / name);
        std::ofstream(dir / "opt" / name / "update.tar.gz") << "partial";
    }
    // An exclusive flock on the directory stands for an install in progress. It is held until
    // after removeLeftovers returns, so that folder must survive.
    const int busy = ::open((dir / "opt/.kelvora.update-busy00").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    auto updater = Updater::create({}, *SemVer::parse("3.5.12"), installation);
    ASSERT_TRUE(updater);
    // Only the unlocked .kelvora.update- folders go, 2 of them. .kelvora.previous, another
    // program's update folder and unrelated entries stay.
    EXPECT_EQ((*updater)->removeLeftovers(), 2);
    ::close(busy);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "opt")) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // The listing also shows .kelvora.failed-versions beside the bundle folder, which
    // recordFailedVersion left there.
    EXPECT_EQ(left, (std::vector<std::string>{".kelvora.failed-versions", ".kelvora.previous",
                                              ".kelvora.update-busy00", ".other.update-abc123", "kelvora",
                                              "notes"}));
}

TEST(UpdaterTest, AStalledReleaseServerFailsTheCheckWithinItsOwnLimit) {
    // A server that takes the connection and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // A zeroed address leaves the port at 0, so bind takes any free port, which getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections into the backlog without accept(), so the client connects
    // and then hears nothing.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Plain http is allowed here because the host is a loopback address.
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";

    const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    UpdaterSettings settings{.endpoint = endpoint, .publicKey = key};
    settings.checkTimeout = std::chrono::seconds(1);  // the download keeps its long limit
    auto updater = Updater::create(settings, *SemVer::parse("3.5.12"), {});
    ASSERT_TRUE(updater);
    const auto start = std::chrono::steady_clock::now();
    // check() must give up at checkTimeout rather than at the longer download limit.
    auto found = (*updater)->check();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(found);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the check waited for the download's limit";
    ::close(listener);
}

}  // namespace
}  // namespace kelvora::updater
