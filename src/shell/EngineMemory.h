#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace kelvora::shell {

/// Sets what the web engine reads from the environment, in this process and in the web and network
/// processes that inherit it: its script engine without the JIT compilers (the pages' scripts are
/// small and mostly wait), and WebKit's own allocator replaced by the C library's, whose free
/// memory needs no scavenger thread waking many times a second. A value set already wins. Call while
/// the process has one thread (setenv).
void prepareEngineEnvironment();

/// Whether a mapped file is one of the web engine's libraries whose pages this process only needs
/// while a page is shown (by its path in /proc/self/maps).
bool isEngineLibrary(std::string_view path);

/// The files mapped into this process now (by their paths in /proc/self/maps).
std::set<std::string> mappedFiles();

/// Gives back the memory the web engine used in this process once no page is left: the free heap,
/// and the resident pages of the engine's libraries, which were shared with its processes while
/// they ran and are this process's alone after they ended (they are read again from the page cache
/// when a window is shown). The engine's libraries: those isEngineLibrary() names, and every file
/// mapped now that was not in `before` (what was mapped before the engine was loaded: the rest of
/// its library tree came with it). Main thread; best effort (the kernel may decline).
void releaseEngineMemory(const std::set<std::string>& before);

/// Gives back the pages of the drawing library's shared-memory pools on X11 once no window of the
/// process is shown. The pools (SysV segments, shared with the X server, a power of two in size)
/// outlive the windows whose images went through them and are only reused at the next drawing; the
/// free memory in them holds nothing anyone reads, so its pages are dropped (they read as zeros when
/// used again). A segment of `keepSize` bytes (the screen capture's, which a capture may be writing)
/// is left alone, as is every segment that is not a power of two in size. Returns the bytes given back.
std::size_t releaseDrawingPools(std::size_t keepSize);

}  // namespace kelvora::shell
