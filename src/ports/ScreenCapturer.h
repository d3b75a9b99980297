#pragma once

#include <string>
#include <vector>

#include "common/Result.h"
#include "ports/Shell.h"

namespace kelvora::ports {

/// One monitor, in root-window coordinates.
struct MonitorInfo {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

/// Reads the screen's pixels. Not thread-safe: one thread uses one capturer (it may keep buffers
/// between shots).
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    /// The monitors, the one to capture first (the primary monitor, else the first listed). While a
    /// screen exists the list is never empty: without monitor information the whole screen is one
    /// monitor. An error text when the screen cannot be reached.
    virtual common::Result<std::vector<MonitorInfo>> monitors() = 0;
    /// The pixels of `monitor` as 8-bit RGBA with opaque alpha, or an error text.
    virtual common::Result<RgbaImage> capture(const MonitorInfo& monitor) = 0;
};

}  // namespace kelvora::ports
