/*
 * Stands in for the desktop shell on the headless host. Windows are the compiled-in window labels,
 * each with a visibility flag, and events, window operations and tray menus each become one JSON
 * line on standard output. The flag map is guarded by a mutex that is released before any line is
 * written. Tasks go to the main loop, and exit flushes both streams before ending the process at
 * once.
 */
#include "app/HeadlessShell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/Log.h"
#include "core/AppConfig.h"

namespace kelvora::app {
namespace {

const char* actionName(ports::WindowAction action) {
    switch (action) {
        case ports::WindowAction::Show:
            return "show";
        case ports::WindowAction::Hide:
            return "hide";
        case ports::WindowAction::Focus:
            return "focus";
        case ports::WindowAction::Unminimize:
            return "unminimize";
    }
    // Reached only for a value outside the four enumerators, since every case returns.
    return "unknown";
}

}  // namespace

HeadlessShell::HeadlessShell(MainLoop& loop) : m_loop(loop) {
    for (const auto& w : core::config::kWindows) {
        // The label set is fixed here and window never adds to it, so hasWindow is true only for
        // configured windows; with a duplicate label, emplace keeps the first flag.
        m_visible.emplace(std::string(w.label), w.visibleAtStart);
    }
}

void HeadlessShell::writeProtocolLine(const nlohmann::ordered_json& line) {
    // An indent of -1 gives a single line, and the replace handler substitutes invalid UTF-8
    // instead of throwing, so one bad string cannot abort the whole line.
    log::writeLine(stdout, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    writeProtocolLine(line);
}

void HeadlessShell::runOnMain(std::function<void()> task) {
    m_loop.post(std::move(task));
}

bool HeadlessShell::hasWindow(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    return m_visible.contains(label);
}

bool HeadlessShell::windowVisible(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto it = m_visible.find(label);
    return it != m_visible.end() && it->second;
}

bool HeadlessShell::window(std::string_view label, ports::WindowAction action) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_visible.find(label);
        if (it == m_visible.end()) {
            return false;
        }
        // Only Show and Hide change the flag; Focus and Unminimize are written out but leave
        // visibility as it was.
        if (action == ports::WindowAction::Show) {
            it->second = true;
        } else if (action == ports::WindowAction::Hide) {
            it->second = false;
        }
    }
    nlohmann::ordered_json line;
    line["window"] = label;
    line["action"] = actionName(action);
    writeProtocolLine(line);
    return true;
}

void HeadlessShell::setTrayMenu(const std::vector<ports::MenuItem>& items) {
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        nlohmann::ordered_json i;
        i["id"] = item.id;
        i["text"] = item.text;
        i["enabled"] = item.enabled;
        menu.push_back(std::move(i));
    }
    nlohmann::ordered_json line;
    line["tray"] = std::move(menu);
    writeProtocolLine(line);
}

void HeadlessShell::setTrayIcon(const std::vector<ports::RgbaImage>& /*sizes*/) {
    // The headless host has no tray to draw; icon updates are deliberately not written out, as
    // they would add a line every second.
}

void HeadlessShell::setTrayText(const ports::TrayText& /*text*/) {
    // Neither are the label and tooltip: they follow the time, which "time-update" already carries.
}

void HeadlessShell::exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, and does not flush, hence the two
    // flushes before it.
    std::_Exit(code);
}

}  // namespace kelvora::app
