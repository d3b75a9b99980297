#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/MainLoop.h"
#include "ports/Notifier.h"
#include "ports/Shell.h"

namespace kelvora::app {

/// The shell of the headless host: windows exist only as labels with a visibility flag, and every
/// event, window operation and tray menu is written to standard output as one JSON line.
class HeadlessShell final : public ports::Shell {
public:
    explicit HeadlessShell(MainLoop& loop);

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void runOnMain(std::function<void()> task) override;
    bool window(std::string_view label, ports::WindowAction action) override;
    bool hasWindow(std::string_view label) override;
    bool windowVisible(std::string_view label) override;
    void setTrayMenu(const std::vector<ports::MenuItem>& items) override;
    void setTrayIcon(const std::vector<ports::RgbaImage>& sizes) override;
    void setTrayText(const ports::TrayText& text) override;
    bool hasTray() override { return true; }
    [[noreturn]] void exit(int code) override;

    /// Writes one protocol line.
    static void writeProtocolLine(const nlohmann::ordered_json& line);

private:
    MainLoop& m_loop;
    std::mutex m_mutex;
    std::map<std::string, bool, std::less<>> m_visible;
};

}  // namespace kelvora::app
