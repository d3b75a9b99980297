/*
 * Tests where the web engine module is looked for and which module files are refused before
 * loading. webEngineModulePlaces turns the program's path and a library subfolder into exactly two
 * candidates: the subfolder under the folder above the program's own, then the program's own
 * folder. moduleRefusal gives no value for a file it accepts and some value otherwise. The
 * ModuleFiles fixture makes a per-process folder holding a lib folder and writes module files into
 * it with a chosen mode.
 */
#include "shell/WebEngineModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvora::shell {
namespace {

namespace fs = std::filesystem;

TEST(WebEngineModule, LookedForBesideTheProgramOnly) {
    struct Case {
        const char* program;
        const char* installed;
        const char* buildTree;
    };
    const Case cases[] = {
        {"/usr/bin/kelvora", "/usr/lib/x86_64-linux-gnu/kelvora/libkelvora-web.so",
         "/usr/bin/libkelvora-web.so"},
        {"/home/u/.local/opt/kelvora-3.5.12/bin/kelvora",
         "/home/u/.local/opt/kelvora-3.5.12/lib/x86_64-linux-gnu/kelvora/libkelvora-web.so",
         "/home/u/.local/opt/kelvora-3.5.12/bin/libkelvora-web.so"},
        {"/src/build/src/app/kelvora", "/src/build/src/lib/x86_64-linux-gnu/kelvora/libkelvora-web.so",
         "/src/build/src/app/libkelvora-web.so"}};
    for (const Case& c : cases) {
        // For /usr/bin/kelvora, the folder above bin is /usr, so the first candidate is
        // /usr/lib/x86_64-linux-gnu/kelvora/libkelvora-web.so and the second is
        // /usr/bin/libkelvora-web.so.
        const auto places = webEngineModulePlaces(c.program, "lib/x86_64-linux-gnu/kelvora");
        ASSERT_EQ(places.size(), 2u) << c.program;
        EXPECT_EQ(places[0], fs::path(c.installed));
        EXPECT_EQ(places[1], fs::path(c.buildTree));
    }
}

class ModuleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test runs that overlap from sharing one folder.
        m_root = fs::temp_directory_path() / ("kelvora-module-" + std::to_string(::getpid()));
        fs::create_directories(m_root / "lib");
        ::chmod((m_root / "lib").c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path file(const std::string& name, mode_t mode) {
        const fs::path path = m_root / "lib" / name;
        std::ofstream(path) << "module";
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path m_root;
};

TEST_F(ModuleFiles, OnlyAFileOfThisUserThatOnlyItMayChangeIsLoaded) {
    EXPECT_EQ(moduleRefusal(file("ours.so", 0755)), std::nullopt);
    // Group write permission is accepted; write permission for others, as in 0757, is refused.
    EXPECT_EQ(moduleRefusal(file("group.so", 0775)), std::nullopt);
    EXPECT_NE(moduleRefusal(file("anyone.so", 0757)), std::nullopt);
    EXPECT_NE(moduleRefusal(m_root / "lib" / "missing.so"), std::nullopt);
    // The lib folder itself exists but is not a regular file, so it is refused as well.
    EXPECT_NE(moduleRefusal(m_root / "lib"), std::nullopt);  // a folder
    // Only root may give a file to another owner, so the owner check runs only under root.
    if (::geteuid() == 0) {
        const fs::path foreign = file("foreign.so", 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_NE(moduleRefusal(foreign), std::nullopt);
    }
}

TEST_F(ModuleFiles, AFolderAnyoneMayWriteToIsRefused) {
    const fs::path module = file("ours.so", 0755);
    ::chmod((m_root / "lib").c_str(), 0777);
    EXPECT_NE(moduleRefusal(module), std::nullopt);
    ::chmod((m_root / "lib").c_str(), 01777);  // sticky, as /tmp: only the owner may replace the file
    EXPECT_EQ(moduleRefusal(module), std::nullopt);
}

}  // namespace
}  // namespace kelvora::shell
