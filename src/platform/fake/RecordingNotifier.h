#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ports/Notifier.h"

namespace kelvora::platform {

/// Records every notification with its action handler; a test plays the user with choose().
/// Thread-safe.
class RecordingNotifier final : public ports::Notifier {
public:
    void notify(const ports::Notification& notification,
                std::function<void(const std::string& actionId)> onAction = {}) override {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({notification, std::move(onAction)});
    }

    std::vector<ports::Notification> notifications() const {
        std::lock_guard lock(m_mutex);
        std::vector<ports::Notification> out;
        for (const auto& s : m_shown) {
            out.push_back(s.notification);
        }
        return out;
    }

    /// Plays the user choosing `actionId` on the notification at `index` (on the calling thread, as
    /// the main thread). False when there is no such notification or it has no handler.
    bool choose(std::size_t index, const std::string& actionId) {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(m_mutex);
            if (index >= m_shown.size() || !m_shown[index].onAction) {
                return false;
            }
            handler = m_shown[index].onAction;
        }
        handler(actionId);
        return true;
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_shown.clear();
    }

private:
    struct Shown {
        ports::Notification notification;
        std::function<void(const std::string&)> onAction;
    };
    mutable std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

}  // namespace kelvora::platform
