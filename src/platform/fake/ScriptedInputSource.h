#pragma once

#include <mutex>

#include "core/ports/InputSource.h"

namespace kelvora::platform {

/// An input source fed by hand: deliver() hands one event to the handler on the caller's thread,
/// which stands in for the listener thread. Used by tests and by the headless host, which has no
/// input of its own. Thread-safe.
class ScriptedInputSource final : public core::InputSource {
public:
    core::Result<void> start(Handler handler) override {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
        return {};
    }
    void stop() override {
        std::lock_guard lock(m_mutex);
        m_handler = nullptr;
    }

    /// Delivers `event` when started; returns false when nobody listens.
    bool deliver(const core::InputEvent& event) {
        std::lock_guard lock(m_mutex);
        if (!m_handler) {
            return false;
        }
        m_handler(event);
        return true;
    }

private:
    std::mutex m_mutex;  // held while delivering, so stop() waits for an event in progress
    Handler m_handler;
};

}  // namespace kelvora::platform
