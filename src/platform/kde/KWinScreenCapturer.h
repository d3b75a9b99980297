#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ports/ScreenCapturer.h"

namespace kelvora::platform {

/// Screenshots through KWin's org.kde.KWin.ScreenShot2 (KDE Plasma): KWin writes one output's raw
/// pixels into a pipe of ours, with no prompt, to programs whose desktop entry lists the interface
/// in X-KDE-DBUS-Restricted-Interfaces and names the program's executable in Exec. Others are
/// refused with a reason that says how to get that entry.
///
/// Monitors are the compositor's Wayland outputs (as on wlroots: the first listed is captured
/// first); a monitor is captured by its output name. Frames in Qt's 32-bit formats are converted to
/// RGBA with opaque alpha. Every wait (the D-Bus call, the pixels in the pipe) has a deadline.
/// Not thread-safe: one thread uses one capturer.
class KWinScreenCapturer final : public ports::ScreenCapturer {
public:
    /// `display` as in $WAYLAND_DISPLAY (empty for $WAYLAND_DISPLAY); KWin is asked on this process's
    /// session bus. Every request waits at most `timeout`.
    explicit KWinScreenCapturer(std::string display = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~KWinScreenCapturer() override;
    KWinScreenCapturer(const KWinScreenCapturer&) = delete;
    KWinScreenCapturer& operator=(const KWinScreenCapturer&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() override;
    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

namespace kwin {

/// Pixels as KWin sends them: a QImage's bytes, `stride` bytes a row, in QImage format `format`.
struct RawFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;
};

/// `data` (stride * height bytes) as upright RGBA with opaque alpha; an error for formats other
/// than Qt's 32-bit RGB ones or a malformed description.
common::Result<ports::RgbaImage> toRgba(const RawFrame& frame, const std::uint8_t* data, std::size_t size);

}  // namespace kwin

}  // namespace kelvora::platform
