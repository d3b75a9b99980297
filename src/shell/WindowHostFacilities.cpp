// The bridge's answers: the calls of a page reach the shell here, which answers its own facilities
// (version, window label and actions, message boxes, restart) and hands the rest to the core.
#include <map>

#include "common/Log.h"
#include "shell/Bridge.h"
#include "shell/MessageBox.h"
#include "shell/Pages.h"
#include "shell/ShellWindow.h"
#include "shell/WindowHost.h"

namespace kelvora::shell {

// The reply remembers which page the window held when the call came, so an answer that arrives
// after the window has moved on to another page is dropped instead of reaching a page that never
// asked.
Reply WindowHost::replyFor(ShellWindow& window, std::uint64_t id) {
    const std::uint64_t page = window.page;
    ShellWindow* target = &window;
    // Answers come on the main thread: from the app over the link, or from a message box.
    return [this, target, page, id](bool ok, const nlohmann::ordered_json& value) {
        if (target->page == page) {
            m_views->send(*target, bridge::replyCall(id, ok, value));
        }
    };
}

void WindowHost::onMessage(ShellWindow& window, const std::string& json) {
    // Calls are taken only while the window shows the app's own page; anything else is ignored and
    // gets no reply.
    if (!m_views->showsAppPage(window)) {
        log::warn("Shell: a call from a page outside the app was dropped (window \"" + window.settings.label +
                  "\")");
        return;
    }
    const auto call = bridge::parseCall(json);
    if (!call) {
        log::warn("Shell: a malformed call was dropped (window \"" + window.settings.label + "\")");
        return;
    }
    // Made before dispatch so that shell facilities and core commands both answer through the same
    // page check.
    Reply reply = replyFor(window, call->id);
    if (answerFacility(window, call->cmd, call->args, reply)) {
        return;
    }
    // With no command handler set, the call still gets a failed reply, so it is answered either
    // way.
    if (!m_events.command) {
        reply(false, "command " + call->cmd + " not found");
        return;
    }
    m_events.command(window.settings.label, call->cmd, call->args, std::move(reply));
}

bool WindowHost::answerFacility(ShellWindow& window, const std::string& cmd, const nlohmann::json& args,
                                const Reply& reply) {
    static const std::map<std::string, ports::WindowAction, std::less<>> windowActions = {
        {"window:show", ports::WindowAction::Show},
        {"window:hide", ports::WindowAction::Hide},
        {"window:focus", ports::WindowAction::Focus},
        {"window:unminimize", ports::WindowAction::Unminimize}};
    if (cmd == "app:version") {
        reply(true, m_config.version);
    } else if (cmd == "window:label") {
        reply(true, window.settings.label);
    } else if (auto action = windowActions.find(cmd); action != windowActions.end()) {
        if (this->window(window.settings.label, action->second)) {
            reply(true, nullptr);
        } else {
            reply(false, "the window could not be changed");
        }
    } else if (cmd == "dialog:message") {
        // The box answers later. After it replies, an idle check is queued, because a hidden
        // window is not let go while a dialog is open over it.
        showMessageBox(window.window, args, [this, reply](bool ok, const nlohmann::ordered_json& value) {
            reply(ok, value);
            checkIdleSoon();
        });
    } else if (cmd == "app:restart") {
        // A restart gets no reply, but it still counts as answered, so it never reaches the core.
        if (m_events.restart) {
            m_events.restart();
        }
    } else {
        // Anything not handled here goes to the core.
        return false;
    }
    return true;
}

}  // namespace kelvora::shell
