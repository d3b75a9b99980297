/*
 * Finds, checks and loads the web engine's module, then makes the engine through its entry point.
 * findWebEngineModule tries the places webEngineModulePlaces gives, in order, and refuses a file
 * moduleRefusal objects to. openWebEngineModule loads either that file or the descriptor handed
 * over earlier by useWebEngineModuleFile. makeWebEngine then calls the factory with this build's
 * mark and a table of log functions that forward to the program's own log. Every failure ends as
 * words for the user in a `why` field.
 */
#include "shell/WebEngineModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "common/Log.h"

namespace kelvora::shell {

namespace fs = std::filesystem;

namespace {

// The module takes plain C function pointers, so each of these wraps one of the program's log
// functions.
void logConsole(const char* line) {
    log::console(line);
}
void logConsoleError(const char* line) {
    log::consoleError(line);
}
void logInfo(const char* message) {
    log::info(message);
}
void logWarn(const char* message) {
    log::warn(message);
}
void logError(const char* message) {
    log::error(message);
}

// The module stores this address and logs through it for its whole life, hence a static constant
// rather than a local.
constexpr WebEngineLog kLog{&logConsole, &logConsoleError, &logInfo, &logWarn, &logError};

std::optional<std::string> unsafeOwnership(const fs::path& path, const char* what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::string(what) + " cannot be read";
    }
    // Files owned by root are accepted as well as those of the effective user.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return std::string(what) + " belongs to another user";
    }
    // The sticky bit excuses a world-writable folder: others may add files there but not rename or
    // delete this one.
    if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return std::string(what) + " may be changed by any user";
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> webEngineModulePlaces(const fs::path& program, const fs::path& libDir) {
    const fs::path folder = program.parent_path();
    // Example: for /opt/k/bin/kelvora and libDir lib/x86_64-linux-gnu/kelvora, the places are
    // /opt/k/lib/x86_64-linux-gnu/kelvora/libkelvora-web.so, then /opt/k/bin/libkelvora-web.so.
    return {folder.parent_path() / libDir / kWebEngineModuleName, folder / kWebEngineModuleName};
}

std::optional<std::string> moduleRefusal(const fs::path& file) {
    std::error_code ec;
    // The error code overload turns a broken link or unreadable path into false instead of an
    // exception.
    if (!fs::is_regular_file(file, ec)) {
        return "it is not a regular file";
    }
    if (auto refused = unsafeOwnership(file, "the file")) {
        return refused;
    }
    // Whoever can write to the folder could swap the file, so the folder is checked as well.
    if (auto refused = unsafeOwnership(file.parent_path(), "its folder")) {
        return refused;
    }
    return std::nullopt;
}

namespace {

/// The module file the app handed over (useWebEngineModuleFile), if it did.
int g_moduleFd = -1;
std::string g_modulePath;

}  // namespace

WebEngineModuleFile findWebEngineModule() {
    WebEngineModuleFile out;
    std::error_code ec;
    // Links are resolved, so the places follow the real install, not a link to the program.
    const fs::path program = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        out.why = "the program's own path is unknown (" + ec.message() + ")";
        return out;
    }
    fs::path found;
    for (const auto& place : webEngineModulePlaces(program, KELVORA_WEB_ENGINE_DIR)) {
        // The first existing place wins; if canonical fails there, found stays empty and the
        // module is reported missing.
        if (fs::exists(place, ec)) {
            found = fs::canonical(place, ec);
            break;
        }
    }
    if (found.empty()) {
        out.why = "its web engine part (" + std::string(kWebEngineModuleName) + ") is missing beside " +
                  program.string();
        return out;
    }
    if (auto refused = moduleRefusal(found)) {
        out.why = "its web engine part " + found.string() + " was not loaded: " + *refused;
        return out;
    }
    out.path = found.string();
    return out;
}

void useWebEngineModuleFile(int fd, std::string path) {
    g_moduleFd = fd;
    g_modulePath = std::move(path);
}

WebEngineModule openWebEngineModule() {
    WebEngineModule out;
    std::string shown;
    std::string loaded;
    if (g_moduleFd >= 0) {
        shown = g_modulePath;
        // Loading through the descriptor loads the very file opened at start, even if its path now
        // names another; shown keeps the readable path for messages.
        loaded = "/proc/self/fd/" + std::to_string(g_moduleFd);
    } else {
        const WebEngineModuleFile file = findWebEngineModule();
        if (file.path.empty()) {
            out.why = file.why;
            return out;
        }
        shown = loaded = file.path;
    }
    const fs::path found = loaded;
    // Never unloaded: the engine's types stay registered with GLib for the life of the process.
    void* module = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) {
        // Read at once, since a later dl call would replace the message.
        const char* error = ::dlerror();
        out.why = "its web engine part " + shown +
                  " could not be loaded: " + (error != nullptr ? error : "unknown error");
        return out;
    }
    out.path = shown;
    // A string_view need not end in a NUL, so a std::string copy supplies one for dlsym.
    out.make = reinterpret_cast<MakeWebEngine>(::dlsym(module, std::string(kMakeWebEngineSymbol).c_str()));
    if (out.make == nullptr) {
        out.why = "its web engine part " + out.path + " has no entry point";
    }
    return out;
}

std::unique_ptr<WebEngine> makeWebEngine(const WebEngineModule& module, const WebEngineOptions& options,
                                         PageHost& host, std::string& why) {
    if (module.make == nullptr) {
        why = module.why;
        return nullptr;
    }
    // None of these arguments is null, so a null result here means the module's build mark differs
    // from this program's.
    WebEngine* engine = module.make(KELVORA_WEB_ENGINE_BUILD, &options, &host, &kLog);
    if (engine == nullptr) {
        why = "its web engine part " + module.path +
              " is not the one made with this program (after an update, starting Kelvora again uses the new "
              "one)";
        return nullptr;
    }
    log::info("Shell: the web engine was loaded from " + module.path);
    return std::unique_ptr<WebEngine>(engine);
}

}  // namespace kelvora::shell
