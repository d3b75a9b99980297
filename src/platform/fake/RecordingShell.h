#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ports/Shell.h"

namespace kelvora::platform {

/// A shell that records everything core asks of it, for tests. Windows "main", "idle" and "quit"
/// exist unless removed, "main" shown at first; tasks for the main thread wait in a queue until
/// runMainTasks(). exit() records the code instead of ending the process. Thread-safe.
class RecordingShell final : public ports::Shell {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    struct WindowCall {
        std::string label;
        ports::WindowAction action;
        bool operator==(const WindowCall&) const = default;
    };

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
    }
    void runOnMain(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    bool window(std::string_view label, ports::WindowAction action) override {
        std::lock_guard lock(m_mutex);
        if (!m_windows.contains(std::string(label))) {
            return false;
        }
        m_windowCalls.push_back({std::string(label), action});
        if (action == ports::WindowAction::Show) {
            m_shown.insert(std::string(label));
        } else if (action == ports::WindowAction::Hide) {
            m_shown.erase(std::string(label));
        }
        return true;
    }
    bool windowVisible(std::string_view label) override {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(std::string(label)) && m_shown.contains(std::string(label));
    }
    bool windowFocused(std::string_view label) override {
        return windowVisible(label) && !m_focusRefused.load();
    }
    bool hasWindow(std::string_view label) override {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(std::string(label));
    }
    void setTrayMenu(const std::vector<ports::MenuItem>& items) override {
        std::lock_guard lock(m_mutex);
        m_menus.push_back(items);
    }
    void setTrayIcon(const std::vector<ports::RgbaImage>& sizes) override {
        std::lock_guard lock(m_mutex);
        m_icon = sizes;
        ++m_iconSets;
    }
    void setTrayText(const ports::TrayText& text) override {
        std::lock_guard lock(m_mutex);
        m_trayTexts.push_back(text);
    }
    bool hasTray() override { return true; }
    void exit(int code) override {
        std::lock_guard lock(m_mutex);
        m_exitCode = code;
    }

    /// Runs the queued main-thread tasks (also those they queue) on the calling thread.
    void runMainTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    /// Plays a desktop that keeps the focus where it was when a window asks for it.
    void refuseFocus(bool refuse) { m_focusRefused = refuse; }

    void removeWindow(const std::string& label) {
        std::lock_guard lock(m_mutex);
        m_windows.erase(label);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    /// Payloads of every emission of `name`, in order.
    std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : m_events) {
            if (e.name == name) {
                out.push_back(e.payload);
            }
        }
        return out;
    }
    std::vector<WindowCall> windowCalls() const {
        std::lock_guard lock(m_mutex);
        return m_windowCalls;
    }
    std::vector<std::vector<ports::MenuItem>> menus() const {
        std::lock_guard lock(m_mutex);
        return m_menus;
    }
    int iconSets() const {
        std::lock_guard lock(m_mutex);
        return m_iconSets;
    }
    /// The sizes of the tray icon set last.
    std::vector<ports::RgbaImage> icon() const {
        std::lock_guard lock(m_mutex);
        return m_icon;
    }
    /// Every label and tooltip set, in order.
    std::vector<ports::TrayText> trayTexts() const {
        std::lock_guard lock(m_mutex);
        return m_trayTexts;
    }
    std::optional<int> exitCode() const {
        std::lock_guard lock(m_mutex);
        return m_exitCode;
    }
    /// Forgets everything recorded so far (windows and queued tasks stay).
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_windowCalls.clear();
        m_menus.clear();
        m_iconSets = 0;
        m_trayTexts.clear();
        m_exitCode.reset();
    }

private:
    std::atomic<bool> m_focusRefused{false};
    mutable std::mutex m_mutex;
    std::set<std::string> m_windows{"main", "idle", "quit"};
    /// Shown windows: "main" at start, as in the real hosts.
    std::set<std::string> m_shown{"main"};
    std::vector<Event> m_events;
    std::deque<std::function<void()>> m_tasks;
    std::vector<WindowCall> m_windowCalls;
    std::vector<std::vector<ports::MenuItem>> m_menus;
    std::vector<ports::RgbaImage> m_icon;
    int m_iconSets = 0;
    std::vector<ports::TrayText> m_trayTexts;
    std::optional<int> m_exitCode;
};

}  // namespace kelvora::platform
