#pragma once

#include <memory>
#include <string>

#include "ports/ScreenCapturer.h"

namespace kelvora::platform {

/// Screenshots of an X server's root window. The monitor to capture first is XRandR's primary one,
/// else its first; without monitor information the whole root window is the one monitor.
///
/// Pixels are read through MIT-SHM into one shared segment that is kept between shots (and marked
/// for removal as soon as both sides are attached, so it never outlives the process); when shared
/// memory is refused (a remote display, another IPC namespace) every shot uses XGetImage. Any visual
/// of 24 or 32 bits per pixel is converted through its colour masks, with opaque alpha.
///
/// Keeps a connection of its own, made on first use and made again after the server went away.
/// Not thread-safe: one thread uses one capturer.
class X11ScreenCapturer final : public ports::ScreenCapturer {
public:
    /// `display` as in $DISPLAY; empty for $DISPLAY. Without `sharedMemory` every shot uses XGetImage.
    explicit X11ScreenCapturer(std::string display = {}, bool sharedMemory = true);
    ~X11ScreenCapturer() override;
    X11ScreenCapturer(const X11ScreenCapturer&) = delete;
    X11ScreenCapturer& operator=(const X11ScreenCapturer&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() override;
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) override;

    /// Whether the last capture went through shared memory.
    bool usedSharedMemory() const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kelvora::platform
