#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/WebEngine.h"

namespace kelvora::shell {

/// Where the web engine's module may be, for the program at `program` (its real path), in the order
/// looked at: `libDir` (the install's private library folder, "lib/<multiarch>/kelvora") under the
/// program folder's parent (a package, a per-user bundle), then the program's own folder (a build
/// tree). Never a place the environment or the working folder names.
std::vector<std::filesystem::path> webEngineModulePlaces(const std::filesystem::path& program,
                                                         const std::filesystem::path& libDir);

/// Why the module file at `file` must not be loaded (not a regular file, owned by someone other
/// than this user or root, writable by others, or in a folder others may write to), or nothing.
std::optional<std::string> moduleRefusal(const std::filesystem::path& file);

/// The web engine's module, loaded: its factory, or why there is none (words for the user).
struct WebEngineModule {
    MakeWebEngine make = nullptr;
    std::string path;
    std::string why;
};

/// The module file for this program (looked for beside its real path and checked as moduleRefusal()
/// does): its path, or why there is none (words for the user).
struct WebEngineModuleFile {
    std::string path;
    std::string why;
};
WebEngineModuleFile findWebEngineModule();

/// Makes openWebEngineModule() load the module open as `fd` (the file found at `path`) instead of
/// looking for one: the module the app found as it started, even when an update has replaced the
/// files since. Call before any thread starts.
void useWebEngineModuleFile(int fd, std::string path);

/// Finds and loads (dlopen) the web engine's module for this program: there is none, it may not
/// be loaded, or it does not load. Any thread (the loading of the engine's libraries is most of it).
WebEngineModule openWebEngineModule();

/// Makes the engine with the loaded module's factory; null, with `why` set, when the module is not
/// of this build. Main thread.
std::unique_ptr<WebEngine> makeWebEngine(const WebEngineModule& module, const WebEngineOptions& options,
                                         PageHost& host, std::string& why);

}  // namespace kelvora::shell
