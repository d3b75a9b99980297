#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ports/ActiveWindow.h"

namespace kelvora::platform {

/// The front window on KDE Plasma: a small KWin script, loaded through org.kde.kwin.Scripting,
/// reports the active window (its resource class, caption and process id) to an object this
/// process exports on the session bus, at load, whenever another window is activated and whenever
/// the active window's caption changes. Works with KWin 5.27's scripting names (clientActivated,
/// activeClient) and Plasma 6's (windowActivated, activeWindow).
///
/// The script is written to $XDG_RUNTIME_DIR and loaded on first use, loaded again after KWin was
/// restarted, and unloaded when this object goes. Calls from any other sender than KWin are
/// ignored. Thread-safe; every call returns within about its timeout.
class KWinScriptWindow final : public ports::ActiveWindow {
public:
    KWinScriptWindow();
    ~KWinScriptWindow() override;
    KWinScriptWindow(const KWinScriptWindow&) = delete;
    KWinScriptWindow& operator=(const KWinScriptWindow&) = delete;

    common::Result<ports::ActiveWindowInfo> frontWindow(std::chrono::milliseconds timeout) override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kelvora::platform
