#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ports/IconRenderer.h"

namespace kelvora::platform {

/// Records the texts and states it is asked to draw and answers with small blank images (or an error
/// once told to fail). Thread-safe.
class FakeIconRenderer final : public ports::IconRenderer {
public:
    common::Result<ports::RgbaImage> generate_tray_icon(std::string_view text) override {
        std::lock_guard lock(m_mutex);
        m_texts.emplace_back(text);
        if (m_failing) {
            return common::Error{"Error constructing Font"};
        }
        return ports::RgbaImage{1, 1, {0, 0, 0, 0}};
    }
    /// One blank image per size, its first pixel's red value telling the state apart.
    common::Result<std::vector<ports::RgbaImage>> state_icons(ports::TrayState state) override {
        std::lock_guard lock(m_mutex);
        m_states.push_back(state);
        if (m_failing) {
            return common::Error{"Error constructing Font"};
        }
        std::vector<ports::RgbaImage> out;
        for (int size : ports::kStateIconSizes) {
            ports::RgbaImage image{size, size,
                                   std::vector<std::uint8_t>(static_cast<std::size_t>(size * size * 4))};
            image.pixels[0] = static_cast<std::uint8_t>(state);
            out.push_back(std::move(image));
        }
        return out;
    }
    /// The states drawn, in order.
    std::vector<ports::TrayState> states() const {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

    void setFailing(bool failing) {
        std::lock_guard lock(m_mutex);
        m_failing = failing;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_texts.clear();
        m_states.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<ports::TrayState> m_states;
    bool m_failing = false;
};

}  // namespace kelvora::platform
