#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "ports/ActiveWindow.h"

namespace kelvora::platform {

/// The front window through wlroots' foreign-toplevel protocol (sway, Hyprland, labwc, river): the
/// toplevel the compositor reports as activated, with its app id as the application's name and its
/// title. The protocol tells no process id, so the answer carries none.
///
/// Keeps a connection of its own, made on first use and made again after the compositor went away;
/// each call brings the toplevel list up to date with one round trip. Thread-safe (calls take turns).
class WlrActiveWindow final : public ports::ActiveWindow {
public:
    /// `display` as in $WAYLAND_DISPLAY; empty for $WAYLAND_DISPLAY.
    explicit WlrActiveWindow(std::string display = {});
    ~WlrActiveWindow() override;
    WlrActiveWindow(const WlrActiveWindow&) = delete;
    WlrActiveWindow& operator=(const WlrActiveWindow&) = delete;

    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds timeout) override;

    class Impl;

private:
    std::mutex m_mutex;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kelvora::platform
