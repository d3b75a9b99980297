#include "platform/tray/TrayIconPainter.h"

namespace kelvora::platform {

TrayIconPainter::TrayIconPainter() {
    if (auto renderer = tray::TrayIconRenderer::create()) {
        m_renderer.emplace(std::move(renderer).value());
    } else {
        m_error = renderer.error();
    }
}

common::Result<ports::RgbaImage> TrayIconPainter::generate_tray_icon(std::string_view text) {
    if (!m_renderer) {
        return m_error;
    }
    return m_renderer->generate_tray_icon(text);
}

}  // namespace kelvora::platform
