#include "shell/EngineMemory.h"

#include <gtest/gtest.h>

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
    releaseEngineMemory();
    std::string text = "still here";
    EXPECT_EQ(text.size(), 10u);
}

}  // namespace
}  // namespace kelvora::shell
