#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/DesktopInputSource.h"
#include "platform/x11/MotionCoalescer.h"

namespace kelvora::platform {

class MotionWindow;

/// The listener thread of a desktop input source: start() makes a wake-up descriptor and runs the
/// source's run() on a thread of its own, refresh() and stop() wake it through that descriptor, and
/// stop() waits for run() to return. A final source must call stop() in its own destructor, so that
/// run() never outlives the members it uses.
class InputListener : public DesktopInputSource {
public:
    ~InputListener() override;
    InputListener(const InputListener&) = delete;
    InputListener& operator=(const InputListener&) = delete;

    /// Starts the listener thread. Fails only when the thread or its wake-up descriptor cannot be
    /// made.
    common::Result<void> start(Handler handler) final;
    void stop() final;

    /// Replaces the motion question; only before start().
    void setWantsMotion(std::function<bool()> wantsMotion) final { m_wantsMotion = std::move(wantsMotion); }
    /// Makes the listener ask wantsMotion() again at once.
    void refresh() final;
    /// Whether start() has started the listener (and stop() has not ended it).
    bool started() const { return m_started.load(); }

protected:
    explicit InputListener(std::function<bool()> wantsMotion) : m_wantsMotion(std::move(wantsMotion)) {}

    /// The listener's loop, until stopping() answers true (it is woken through wakeFd() for that).
    virtual void run() = 0;
    /// Called by start() before the thread starts, for the state the thread begins from.
    virtual void beforeStart() {}

    /// Whether pointer motion is wanted now; by default always.
    bool wantsMotion() const { return !m_wantsMotion || m_wantsMotion(); }
    /// The descriptor that becomes readable on refresh() and stop(): the first one run() polls.
    int wakeFd() const { return m_wakeFd; }
    /// Reads what woke the listener, after poll() found wakeFd() readable.
    void consumeWake() const;
    bool stopping() const { return m_stopping.load(); }
    void deliver(const ports::InputEvent& event) const { m_handler(event); }
    /// A motion window of `windowMs` whose travel is delivered as MouseMoved.
    MotionWindow motionWindow(std::uint32_t windowMs) const;

private:
    std::function<bool()> m_wantsMotion;
    Handler m_handler;
    int m_wakeFd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_started{false};
    std::mutex m_startMutex;
    std::thread m_thread;
};

/// Pointer motion gathered into windows of about `windowMs` (see x11::MotionCoalescer) and handed on
/// as MouseMoved travel: when a later motion closes the window, or when the listener finds the
/// window's end reached on its own clock (flushIfDue), whichever comes first.
class MotionWindow {
public:
    using Clock = std::chrono::steady_clock;
    using Deliver = std::function<void(const x11::Travel&)>;

    MotionWindow(std::uint32_t windowMs, Deliver deliver)
        : m_coalescer(windowMs), m_deliver(std::move(deliver)) {}

    /// Adds one motion reported at `timeMs` (the device's or server's event time).
    void add(std::int64_t dx, std::int64_t dy, std::uint32_t timeMs);
    /// When the open window ends on the listener's clock; empty while none is open.
    const std::optional<Clock::time_point>& closesAt() const { return m_closesAt; }
    /// Hands on the open window's travel once its end has come.
    void flushIfDue();
    /// Drops the open window without handing it on (its source went away).
    void drop();

private:
    x11::MotionCoalescer m_coalescer;
    Deliver m_deliver;
    std::optional<Clock::time_point> m_closesAt;
};

/// The time-out for poll() that ends at the earliest of the instants given: -1 (wait for events only)
/// without any, else milliseconds rounded up, at most a minute.
class PollTimeout {
public:
    using Clock = std::chrono::steady_clock;

    explicit PollTimeout(Clock::time_point now) : m_now(now) {}
    void until(Clock::time_point at);
    /// Wakes at once: something is ready that poll() would not see.
    void now() { m_ms = 0; }
    int ms() const { return m_ms; }

private:
    Clock::time_point m_now;
    int m_ms = -1;
};

}  // namespace kelvora::platform
