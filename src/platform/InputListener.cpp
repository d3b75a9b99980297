#include "platform/InputListener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace kelvora::platform {

InputListener::~InputListener() {
    // The final source has stopped the thread already; this only guards against one that did not.
    stop();
}

common::Result<void> InputListener::start(Handler handler) {
    std::lock_guard lock(m_startMutex);
    if (m_thread.joinable()) {
        return common::Error{"the input listener already runs"};
    }
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        return common::Error{"cannot create the input listener's wake-up descriptor"};
    }
    m_handler = std::move(handler);
    m_stopping = false;
    beforeStart();
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
        return common::Error{"failed to spawn thread"};
    }
    m_started = true;
    return common::success();
}

void InputListener::stop() {
    std::lock_guard lock(m_startMutex);
    if (!m_thread.joinable()) {
        return;
    }
    m_stopping = true;
    refresh();
    m_thread.join();
    ::close(m_wakeFd);
    m_wakeFd = -1;
    m_started = false;
}

void InputListener::refresh() {
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        (void)::write(m_wakeFd, &one, sizeof one);
    }
}

void InputListener::consumeWake() const {
    std::uint64_t count = 0;
    (void)::read(m_wakeFd, &count, sizeof count);
}

MotionWindow InputListener::motionWindow(std::uint32_t windowMs) const {
    return MotionWindow(windowMs, [this](const x11::Travel& travel) {
        deliver(ports::InputEvent{ports::InputEventType::MouseMoved, travel.dx, travel.dy});
    });
}

void MotionWindow::add(std::int64_t dx, std::int64_t dy, std::uint32_t timeMs) {
    if (!m_coalescer.open()) {
        m_closesAt = Clock::now() + std::chrono::milliseconds(m_coalescer.windowMs());
    }
    if (auto closed = m_coalescer.add(dx, dy, timeMs)) {
        m_deliver(*closed);
        m_closesAt = Clock::now() + std::chrono::milliseconds(m_coalescer.windowMs());
    }
}

void MotionWindow::flushIfDue() {
    if (!m_closesAt || Clock::now() < *m_closesAt) {
        return;
    }
    m_closesAt.reset();
    if (auto travel = m_coalescer.flush()) {
        m_deliver(*travel);
    }
}

void MotionWindow::drop() {
    (void)m_coalescer.flush();
    m_closesAt.reset();
}

void PollTimeout::until(Clock::time_point at) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - m_now).count();
    const int bounded = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
    m_ms = m_ms < 0 ? bounded : std::min(m_ms, bounded);
}

}  // namespace kelvora::platform
