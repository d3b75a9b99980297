#include "shell/EngineMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Log.h"
#include "common/OwnEnvironment.h"

namespace kelvora::shell {

void prepareEngineEnvironment() {
    // Measured with the main window shown and a timer running (bench/shown_bench.sh): without the
    // JIT the processes hold 5-10 MiB less at no more CPU; with the C library's allocator the web
    // process wakes about 20 times a second less and the app costs about a tenth less CPU, at the
    // same memory.
    // The programs the app opens for the user (a browser for a link) do not get them.
    common::setForOwnProcesses("JSC_useJIT", "false");
    common::setForOwnProcesses("Malloc", "1");
}

bool isEngineLibrary(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::array<std::string_view, 3> kPrefixes = {"libwebkit2gtk-", "libjavascriptcoregtk-",
                                                           "libflite"};
    for (const auto prefix : kPrefixes) {
        if (file.starts_with(prefix) && file.find(".so") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::set<std::string> mappedFiles() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos) {
            files.insert(line.substr(slash));
        }
    }
    return files;
}

void releaseEngineMemory(const std::set<std::string>& before) {
#ifdef MADV_PAGEOUT
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t released = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        // Only the read-only and code parts: written pages would have to go to swap.
        if (path.empty() || path.front() != '/' || perms.find('w') != std::string::npos ||
            (!isEngineLibrary(path) && before.contains(path))) {
            continue;
        }
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end > begin && madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)),
                                   static_cast<std::size_t>(end - begin), MADV_PAGEOUT) == 0) {
            released += static_cast<std::size_t>(end - begin);
        }
    }
    log::info("Shell: the web engine's libraries were released (" + std::to_string(released >> 20) +
              " MiB mapped)");
#endif
    malloc_trim(0);
}

std::size_t releaseDrawingPools(std::size_t keepSize) {
    std::size_t released = 0;
#ifdef MADV_REMOVE
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t keep = (keepSize + page - 1) / page * page;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (!path.starts_with("/SYSV") || perms != "rw-s") {
            continue;
        }
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        const auto size = static_cast<std::size_t>(end - begin);
        constexpr std::size_t kSmallestPool = std::size_t{1} << 20;
        if (size < kSmallestPool || (size & (size - 1)) != 0 || size == keep) {
            continue;
        }
        if (madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)), size, MADV_REMOVE) == 0) {
            released += size;
        }
    }
#else
    (void)keepSize;
#endif
    return released;
}

}  // namespace kelvora::shell
