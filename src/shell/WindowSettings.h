#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvora::shell {

/// One window of the application and the page it shows.
struct WindowSettings {
    std::string label;
    std::string path;
    std::string title;
    int width = 800;
    int height = 600;
    bool visibleAtStart = true;
    bool centred = false;
    bool resizable = true;
    bool minimizable = true;
    bool closable = true;
    /// Smallest size (never above what the screen's work area leaves).
    int minWidth = 0;
    int minHeight = 0;
};

/// Settles one call of a page: `ok` with its value, or a rejection with the error text as value.
/// Callable from any thread, once.
using Reply = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
/// A core command from the page of window `label`. Runs on the main thread; answers through `reply`.
using CommandHandler = std::function<void(const std::string& label, const std::string& cmd,
                                          const nlohmann::json& args, Reply reply)>;

}  // namespace kelvora::shell
