#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/Bridge.h"

namespace kelvora::shell {

/// What each window's next page must be given while no interface process runs: the newest of each
/// event a new page needs (bridge::keptForNewPage), in the order the events were emitted. Filled by
/// the events emitted meanwhile and by what an ending interface process hands back; emptied into the
/// next interface process as it starts. Main thread only.
class PageBacklog {
public:
    /// The windows events are kept for.
    explicit PageBacklog(std::vector<std::string> labels);

    /// An event emitted while no interface process takes events: kept for every window, when a new
    /// page needs it.
    void add(const std::string& name, const nlohmann::ordered_json& payload);
    /// The interface process was asked to end: what it hands back afterwards is older than anything
    /// add() gets from now on.
    void markEnd();
    /// What the ending interface process handed back for the window `label` (oldest first): kept
    /// where nothing newer of the same name is.
    void handedOver(const std::string& label, const std::vector<bridge::HeldEvent>& events);
    /// Takes each window's events, oldest first (windows without any are left out).
    std::map<std::string, std::vector<bridge::HeldEvent>> take();
    /// The window is gone for good: nothing is kept for it any more.
    void remove(const std::string& label);

private:
    struct Kept {
        std::uint64_t order = 0;
        nlohmann::ordered_json payload;
    };
    /// Orders left free below what add() gives after markEnd(), for the events handed back.
    static constexpr std::uint64_t kHandoverBlock = std::uint64_t{1} << 32;

    std::map<std::string, std::map<std::string, Kept>> m_windows;
    std::uint64_t m_order = 0;
    std::uint64_t m_handoverBase = 0;
};

}  // namespace kelvora::shell
