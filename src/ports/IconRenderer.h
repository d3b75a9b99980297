#pragma once

#include <string_view>
#include <vector>

#include "common/Result.h"
#include "ports/Shell.h"

namespace kelvora::ports {

/// Edge lengths, in pixels, of the square state icons: the slot sizes of common tray hosts.
inline constexpr int kStateIconSizes[] = {16, 22, 24, 32, 48, 64};

/// Draws the tray icon for a time text ("00:12:34", "--:--:--"). Thread-safe.
class IconRenderer {
public:
    virtual ~IconRenderer() = default;
    virtual common::Result<RgbaImage> generate_tray_icon(std::string_view text) = 0;
    /// The square icon for `state` in each of kStateIconSizes, in that order.
    virtual common::Result<std::vector<RgbaImage>> state_icons(TrayState state) = 0;
};

}  // namespace kelvora::ports
