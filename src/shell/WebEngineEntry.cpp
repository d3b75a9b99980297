// The entry point of the web engine's module, and its log, which writes through the program's.
#include <cstring>
#include <string>
#include <string_view>

#include "common/Log.h"
#include "shell/WebViews.h"

namespace {

/// Set when the engine is made, before anything in the module logs.
const kelvora::shell::WebEngineLog* moduleLog = nullptr;

}  // namespace

namespace kelvora::log {

void console(std::string_view line) {
    moduleLog->console(std::string(line).c_str());
}
void consoleError(std::string_view line) {
    moduleLog->consoleError(std::string(line).c_str());
}
void info(std::string_view message) {
    moduleLog->info(std::string(message).c_str());
}
void warn(std::string_view message) {
    moduleLog->warn(std::string(message).c_str());
}
void error(std::string_view message) {
    moduleLog->error(std::string(message).c_str());
}

}  // namespace kelvora::log

extern "C" __attribute__((visibility("default"))) kelvora::shell::WebEngine* kelvora_make_web_engine(
    const char* build, const kelvora::shell::WebEngineOptions* options, kelvora::shell::PageHost* host,
    const kelvora::shell::WebEngineLog* log) {
    if (build == nullptr || std::strcmp(build, KELVORA_WEB_ENGINE_BUILD) != 0 || options == nullptr ||
        host == nullptr || log == nullptr) {
        return nullptr;
    }
    moduleLog = log;
    kelvora::shell::WebViews::Options engineOptions{options->version, options->serviceOrigin,
                                                    options->devOrigin, options->automation};
    return new kelvora::shell::WebViews(std::move(engineOptions), *host);
}
