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
    void setTrayMenu(const std::vector<ports::MenuItem>& items) override;
    void setTrayIcon(const ports::RgbaImage& image) override;
    bool hasTray() override { return true; }
    [[noreturn]] void exit(int code) override;

    /// Writes one protocol line.
    static void writeProtocolLine(const nlohmann::ordered_json& line);

private:
    MainLoop& m_loop;
    std::mutex m_mutex;
    std::map<std::string, bool, std::less<>> m_visible;
};

/// The notifications of the headless host: each is written to standard output as
/// {"notification": {"id": n, "title", "body", "actions": [{"id", "label"}], "tag"}}, numbered from 1;
/// act() stands in for a click on one of its actions (the "notification" protocol line) and runs
/// its handler on the main loop. A notification with the tag of an earlier one replaces it.
class HeadlessNotifier final : public ports::Notifier {
public:
    explicit HeadlessNotifier(MainLoop& loop) : m_loop(loop) {}

    void notify(const ports::Notification& notification,
                std::function<void(const std::string& actionId)> onAction) override;
    /// The user chose `actionId` on notification `id`; unknown or replaced notifications and
    /// actions they do not offer are ignored.
    void act(std::uint64_t id, const std::string& actionId);

private:
    struct Shown {
        std::string tag;
        std::vector<std::string> actions;
        std::function<void(const std::string&)> onAction;
    };
    MainLoop& m_loop;
    std::mutex m_mutex;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, Shown> m_shown;
};

}  // namespace kelvora::app
