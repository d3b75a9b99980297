#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ports/IconRenderer.h"

namespace kelvora::platform {

/// Records the texts it is asked to draw and answers with a small blank image (or an error once told
/// to fail). Thread-safe.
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
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    bool m_failing = false;
};

}  // namespace kelvora::platform
