#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::ports {

/// One browser's report of its focused window, as its companion extension relays it.
struct BrowserTabReport {
    /// "chromium" (any Chromium-family browser) or "firefox".
    std::string family;
    /// Id of the browser process the relay runs for (0 when unknown).
    std::int64_t browserPid = 0;
    /// False when none of the browser's windows has the focus: then the fields below are empty.
    bool focused = false;
    /// A private (incognito) window has the focus; title and address are never reported for it.
    bool privateWindow = false;
    /// Title of the active tab of the focused window.
    std::string tabTitle;
    /// Title of the focused window itself, where the browser tells it (empty otherwise).
    std::string windowTitle;
    /// Address of the active tab, as the browser gave it.
    std::string address;
};

/// Reads what the running browsers' companion extensions currently report.
class BrowserRelay {
public:
    virtual ~BrowserRelay() = default;
    /// The reports of every reachable relay, asked now, within about `timeout`; unreachable, slow or
    /// misbehaving relays are left out. Callable from any thread.
    virtual std::vector<BrowserTabReport> reports(std::chrono::milliseconds timeout) = 0;
};

}  // namespace kelvora::ports
