#pragma once

#include <string_view>

#include "core/ports/Result.h"
#include "core/ports/Shell.h"

namespace kelvora::core {

/// Draws the tray icon for a time text ("00:12:34", "--:--:--"). Thread-safe.
class IconRenderer {
public:
    virtual ~IconRenderer() = default;
    virtual Result<RgbaImage> generate_tray_icon(std::string_view text) = 0;
};

}  // namespace kelvora::core
