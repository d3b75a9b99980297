#include "shell/EngineMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvora::shell {
namespace {

TEST(EngineMemory, OnlyTheWebEngineLibrariesAreReleased) {
    for (const char* engine :
         {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9",
          "/usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0.9.11",
          "/usr/lib/x86_64-linux-gnu/libflite_cmu_us_slt.so.2.2", "libwebkit2gtk-4.1.so"}) {
        EXPECT_TRUE(isEngineLibrary(engine)) << engine;
    }
    for (const char* other : {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", "/usr/lib/libc.so.6",
                              "/tmp/libwebkit2gtk-notes.txt", "[heap]", "/opt/kelvora/kelvora",
                              "/home/u/libwebkit2gtk-4.1.so/kelvora"}) {
        EXPECT_FALSE(isEngineLibrary(other)) << other;
    }
}

TEST(EngineMemory, ReleasingLeavesTheProcessWorking) {
    // Nothing of the engine is mapped into this test: the heap is trimmed and the process goes on.
    releaseEngineMemory(mappedFiles());
    std::string text = "still here";
    EXPECT_EQ(text.size(), 10u);
}

TEST(EngineMemory, FilesMappedAfterTheEngineCameAreReleasedAndReadAgain) {
    // A file mapped after the snapshot stands for a library that came with the engine: its pages
    // are given back, and read again from the file when touched.
    const std::set<std::string> before = mappedFiles();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelvora-engine-" + std::to_string(::getpid()));
    const std::string content(1 << 16, 'k');
    std::ofstream(path, std::ios::binary) << content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(std::string_view(static_cast<const char*>(mapped), content.size()), content);
    EXPECT_FALSE(before.contains(path.string()));
    EXPECT_TRUE(mappedFiles().contains(path.string()));

    releaseEngineMemory(before);
    EXPECT_EQ(std::string_view(static_cast<const char*>(mapped), content.size()), content);
    ::munmap(mapped, content.size());
    std::filesystem::remove(path);
}

TEST(EngineMemory, OnlyTheDrawingPoolsSharedMemoryIsDropped) {
    // A pool (a power of two in size) is dropped and reads as zeros; the screen capture's segment
    // (the size asked to keep) and a segment of any other size keep their contents.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        std::size_t size;
        bool dropped;
    };
    const Case cases[] = {{4 * kMiB, true}, {2 * kMiB, false}, {3 * kMiB, false}};
    std::vector<char*> segments;
    for (const auto& c : cases) {
        const int id = shmget(IPC_PRIVATE, c.size, IPC_CREAT | 0600);
        ASSERT_GE(id, 0);
        void* address = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        ASSERT_NE(address, reinterpret_cast<void*>(-1));
        segments.push_back(static_cast<char*>(address));
        std::memset(address, 'k', c.size);
    }
    EXPECT_GE(releaseDrawingPools(2 * kMiB), 4 * kMiB);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const char expected = cases[i].dropped ? '\0' : 'k';
        EXPECT_EQ(segments[i][0], expected) << cases[i].size;
        EXPECT_EQ(segments[i][cases[i].size - 1], expected) << cases[i].size;
        shmdt(segments[i]);
    }
}

}  // namespace
}  // namespace kelvora::shell
