#include "platform/tray/TrayIconPainter.h"

#include "tray/StateIcon.h"

namespace kelvora::platform {

common::Result<ports::RgbaImage> TrayIconPainter::generate_tray_icon(std::string_view text) {
    std::call_once(m_prepared, [this] {
        if (auto renderer = tray::TrayIconRenderer::create()) {
            m_renderer.emplace(std::move(renderer).value());
        } else {
            m_error = renderer.error();
        }
    });
    if (!m_renderer) {
        return m_error;
    }
    return m_renderer->generate_tray_icon(text);
}

common::Result<std::vector<ports::RgbaImage>> TrayIconPainter::state_icons(ports::TrayState state) {
    std::vector<ports::RgbaImage> icons;
    for (int size : ports::kStateIconSizes) {
        icons.push_back(tray::drawStateIcon(state, size));
    }
    return icons;
}

}  // namespace kelvora::platform
