#pragma once

#include <optional>

#include "ports/IconRenderer.h"
#include "tray/TrayIconRenderer.h"

namespace kelvora::platform {

/// The IconRenderer port drawn by the tray renderer with the embedded font and badge. The renderer is
/// prepared once; when that fails (the font cannot be read) every call answers the same error, and
/// the callers keep their current image. Thread-safe.
class TrayIconPainter final : public ports::IconRenderer {
public:
    TrayIconPainter();
    common::Result<ports::RgbaImage> generate_tray_icon(std::string_view text) override;
    common::Result<std::vector<ports::RgbaImage>> state_icons(ports::TrayState state) override;

private:
    std::optional<tray::TrayIconRenderer> m_renderer;
    common::Error m_error;
};

}  // namespace kelvora::platform
