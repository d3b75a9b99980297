#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/CommandDispatcher.h"
#include "updater/Updater.h"

/// The facility operations both hosts serve from the App, and the restart into another program.
namespace kelvora::app {

/// Counts a host's calls in flight on the App's task pool, so that the host can answer them all
/// before it ends.
class InFlight {
public:
    void begin() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void end() {
        std::lock_guard lock(m_mutex);
        if (--m_count == 0) {
            m_cv.notify_all();
        }
    }
    void waitIdle() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

/// `updater:check` and `updater:install`: they may take as long as a download, so hosts run them on
/// the App's task pool, never on a thread that draws windows or reads requests.
bool isUpdaterCommand(const std::string& cmd);

/// Answers `updater:check` (the release's version, date and notes, or null when none is published)
/// and `updater:install` (null once installed). Any thread.
core::CommandResult updaterCommand(core::App& app, const std::string& cmd);

/// Caps the allocator's per-thread arenas at two, unless the user chose a cap (MALLOC_ARENA_MAX, or
/// glibc.malloc.arena_max in GLIBC_TUNABLES). Each thread that allocates would otherwise get an arena
/// of its own, and the upload workers', the capture's and the tick's arenas each keep megabytes they
/// used once, for the whole day a tray app runs. Call first in main(), before any thread starts.
void limitAllocatorArenas();

/// Starts the image library (libvips, a few milliseconds without its optional format modules). Its
/// start changes the process environment, which is safe only while no other thread may read it: so
/// it runs first in main(), not at the first tray picture or screenshot, on whatever thread that is.
/// A failure is reported by the first picture or screenshot that needs the library.
void startImageLibrary();

/// Starts `executable` in place of this process with `args` after the program's own name, on the
/// same standard streams. Returns only when that fails (logged).
void execInto(const std::filesystem::path& executable, const std::vector<std::string>& args);

/// The end of a restart: starts `executable`; when it cannot start, puts the previous version of
/// `installation` back in place (after an update) and starts that. Ends the process when neither starts.
[[noreturn]] void restartInto(const std::filesystem::path& executable,
                              const updater::Installation& installation,
                              const std::vector<std::string>& args);

}  // namespace kelvora::app
