#pragma once

#include <mutex>
#include <optional>

#include "ports/IconRenderer.h"
#include "tray/TrayIconRenderer.h"

namespace kelvora::platform {

/// The IconRenderer port drawn by the tray renderer with the embedded font and badge. The renderer
/// (libvips, the font and the badge) is prepared at the first picture asked for, not before: the
/// compact tray draws only state icons and never needs it, and the tray item comes up without
/// waiting for it. When preparing fails (the font cannot be read) every call answers the same error,
/// and the callers keep their current image. Thread-safe.
class TrayIconPainter final : public ports::IconRenderer {
public:
    TrayIconPainter() = default;
    common::Result<ports::RgbaImage> generate_tray_icon(std::string_view text) override;
    common::Result<std::vector<ports::RgbaImage>> state_icons(ports::TrayState state) override;

private:
    std::once_flag m_prepared;
    std::optional<tray::TrayIconRenderer> m_renderer;
    common::Error m_error;
};

}  // namespace kelvora::platform
