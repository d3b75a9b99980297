// What an installation may do with an update, decided from where the program runs.
#include <gtest/gtest.h>

#include <fstream>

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

    const Installation b = classifyExecutable(bundle / "bin/kelvora");
    EXPECT_EQ(b.kind, InstallKind::Bundle);
    EXPECT_EQ(b.root, bundle);
    EXPECT_EQ(b.executableName, "kelvora");
    EXPECT_EQ(classifyExecutable("/usr/bin/kelvora").kind, InstallKind::Package);
    EXPECT_EQ(classifyExecutable(dir / "build/src/app/kelvora-headless").kind, InstallKind::Unmanaged);
    // A bin folder without the bundle's files is no bundle.
    fs::create_directories(dir / "other/bin");
    EXPECT_EQ(classifyExecutable(dir / "other/bin/kelvora").kind, InstallKind::Unmanaged);
}

TEST(UpdaterTest, PackageAndBuildTreeInstallsOnlyReport) {
    const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    Release release;
    release.version = *SemVer::parse("3.5.13");
    release.url = "https://releases.invalid/kelvora.tar.gz";
    release.signature = "c2ln";
    for (const char* exe : {"/usr/bin/kelvora", "/tmp/build/src/app/kelvora-headless"}) {
        SCOPED_TRACE(exe);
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
    EXPECT_FALSE(
        Updater::create({.endpoint = "http://releases.example/latest.json", .publicKey = key}, current, {}));
    EXPECT_FALSE(Updater::create({.endpoint = "ftp://127.0.0.1/latest.json", .publicKey = key}, current, {}));
    EXPECT_FALSE(
        Updater::create({.endpoint = "https://r.test/latest.json", .publicKey = "nonsense"}, current, {}));
    for (const char* ok : {"http://127.0.0.1:8787/releases/latest.json", "http://localhost/l.json",
                           "http://[::1]:9/l.json", "https://r.test/latest.json?v={{current_version}}"}) {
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

}  // namespace
}  // namespace kelvora::updater
