/*
 * Host helpers shared by both hosts. Updater commands are answered as JSON from the App. Setup
 * that must precede any thread caps the allocator's arenas and starts the image library. The
 * process is replaced through execv, and a rollback is tried when the new executable cannot start.
 */
#include "app/HostFacilities.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "tray/VipsSupport.h"

namespace kelvora::app {

bool isUpdaterCommand(const std::string& cmd) {
    return cmd == "updater:check" || cmd == "updater:install";
}

core::CommandResult updaterCommand(core::App& app, const std::string& cmd) {
    using Json = nlohmann::ordered_json;
    if (cmd == "updater:check") {
        auto found = app.checkForUpdate();
        if (!found) {
            return found.error();
        }
        // The outer result held no error; an empty inner optional means nothing newer is
        // published, answered as JSON null.
        if (!found->has_value()) {
            return Json(nullptr);
        }
        const updater::Release& release = **found;
        Json info;
        info["version"] = release.version.text();
        // A missing date becomes an explicit null, so the answer always carries all three keys.
        info["date"] = release.pubDate ? Json(*release.pubDate) : Json(nullptr);
        info["body"] = release.notes;
        return info;
    }
    if (cmd == "updater:install") {
        auto installed = app.installUpdate();
        if (!installed) {
            return installed.error();
        }
        return Json(nullptr);
    }
    return common::Error{"command " + cmd + " not found"};
}

void limitAllocatorArenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
        return;
    }
    mallopt(M_ARENA_MAX, 2);
}

void startImageLibrary() {
    (void)tray::vipsops::initVips();
}

void execInto(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string path = executable.string();
    // execv takes non-const char*, so the words are copied into mutable strings whose buffers live
    // until the call. argv[0] is the path, and the list ends with a null pointer.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; errno then holds the reason.
    log::consoleError("Updater: cannot start " + path + ": " + std::strerror(errno));
}

void restartInto(const std::filesystem::path& executable, const updater::Installation& installation,
                 const std::vector<std::string>& args) {
    execInto(executable, args);
    // The new version cannot start: the previous one goes back in place and starts again.
    if (updater::rollBackInstall(installation)) {
        execInto(executable, args);
    }
    // Neither the new start nor a rolled-back start succeeded, so the process ends with status 1
    // without running destructors.
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace kelvora::app
