#pragma once

#include <string_view>

#include "common/Result.h"
#include "ports/Shell.h"

namespace kelvora::ports {

/// Draws the tray icon for a time text ("00:12:34", "--:--:--"). Thread-safe.
class IconRenderer {
public:
    virtual ~IconRenderer() = default;
    virtual common::Result<RgbaImage> generate_tray_icon(std::string_view text) = 0;
};

}  // namespace kelvora::ports
