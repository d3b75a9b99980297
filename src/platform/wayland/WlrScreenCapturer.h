#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ports/ScreenCapturer.h"

namespace kelvora::platform {

/// Screenshots through wlroots' screencopy protocol (sway, Hyprland, labwc, river): the compositor
/// copies a whole output into a shared-memory buffer of ours, with no prompt.
///
/// Monitors are the compositor's outputs, placed and named through xdg-output where offered, in the
/// compositor's order (Wayland has no primary output: the first listed is captured first). Frames
/// in the 32-bit RGB formats of wl_shm are converted to RGBA with opaque alpha, upright.
///
/// Keeps a connection of its own, made on first use and made again after the compositor went away.
/// Not thread-safe: one thread uses one capturer.
class WlrScreenCapturer final : public ports::ScreenCapturer {
public:
    /// `display` as in $WAYLAND_DISPLAY; empty for $WAYLAND_DISPLAY. Every request waits at most
    /// `timeout` for the compositor.
    explicit WlrScreenCapturer(std::string display = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~WlrScreenCapturer() override;
    WlrScreenCapturer(const WlrScreenCapturer&) = delete;
    WlrScreenCapturer& operator=(const WlrScreenCapturer&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() override;
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kelvora::platform
