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

/// Loads the web engine's module found for this program and makes the engine; null, with `why`
/// set (words for the user), when there is none, it may not be loaded, or it is not of this build.
std::unique_ptr<WebEngine> loadWebEngine(const WebEngineOptions& options, PageHost& host, std::string& why);

}  // namespace kelvora::shell
