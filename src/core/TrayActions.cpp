// What a click on a tray menu item does, and the exit request it may raise.
#include <nlohmann/json.hpp>

#include "core/App.h"
#include "core/TimerEngine.h"
#include "store/Activity.h"

namespace kelvora::core {

void App::onTrayMenu(std::string_view id) {
    Shell& shell = m_ports.shell;
    if (id == "quit") {
        requestExit();
    } else if (id == "show") {
        if (shell.hasWindow("main")) {
            (void)shell.window("main", WindowAction::Show);
            (void)shell.window("main", WindowAction::Focus);
        }
    } else if (id == "login") {
        if (shell.hasWindow("main")) {
            (void)shell.window("main", WindowAction::Show);
            (void)shell.window("main", WindowAction::Focus);
            emit("request-login");
        }
    } else if (id == "logout") {
        // The same sign-out as the command; its failure is not shown, the interface is told anyway.
        (void)m_commands.dispatch("logout", nlohmann::json::object());
        emit("logout-user");
    } else if (id == "stop_timer") {
        (void)m_engine->stop_timer_internal();
    } else if (id == "start_timer") {
        // The menu has no place for a refusal (a reached limit, no project chosen): the desktop shows it.
        auto started = m_engine->start_timer_reporting();
        if (!started) {
            notifyWithOpen({"Timer not started", started.message(), {}, "timer"});
        } else if (*started == TimerEngine::Started::Nothing) {
            notifyWithOpen({"Timer not started", "Choose a project in Kelvora first.", {}, "timer"});
        }
    }
}

bool App::uploadsPending() {
    auto lock = m_state.lockDbPath();
    if (auto conn = openDbLocked(lock)) {
        auto shots = store::has_pending_screenshots(*conn);
        return shots && *shots;
    }
    return false;
}

bool App::exitRequestAllowed() {
    if (!uploadsPending()) {
        return true;
    }
    // Screenshots still wait for upload: the pending-uploads window offers to send them first.
    if (m_ports.shell.hasWindow("quit")) {
        (void)m_ports.shell.window("quit", WindowAction::Show);
        (void)m_ports.shell.window("quit", WindowAction::Focus);
    }
    return false;
}

}  // namespace kelvora::core
