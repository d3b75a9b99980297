#pragma once

#include <mutex>

#include "ports/InputSource.h"

namespace kelvora::app {

/// An input source fed by hand: deliver() hands one event to the handler on the caller's thread,
/// which stands in for the listener thread. The headless host's "input" lines and the tests use it;
/// it has no facility of its own behind it. Thread-safe.
class ScriptedInputSource final : public ports::InputSource {
public:
    common::Result<void> start(Handler handler) override {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
        return {};
    }
    void stop() override {
        std::lock_guard lock(m_mutex);
        m_handler = nullptr;
    }

    /// Delivers `event` when started; returns false when nobody listens.
    bool deliver(const ports::InputEvent& event) {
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

}  // namespace kelvora::app
