// Quitting: the running session ends and the sessions get one bounded chance to reach the service
// before the process goes.
#include "common/Log.h"
#include "core/App.h"
#include "core/ServiceLink.h"
#include "core/TimerEngine.h"

namespace kelvora::core {

void App::requestExit() {
    quitDelivering(/*askAboutScreenshots=*/true);
}

void App::terminate() {
    quitDelivering(/*askAboutScreenshots=*/false);
}

void App::quitDelivering(bool askAboutScreenshots) {
    if (m_quitting) {
        return;  // the first request's delivery is under way and decides
    }
    // A restart kept for the end of the timer gives way: the user asked to quit.
    {
        std::lock_guard lock(m_updateMutex);
        m_deferredRestart = nullptr;
    }
    // The running session ends now, so the pass below sends it as ended and it is marked done.
    if (sessionRunning()) {
        (void)m_engine->stop_timer_internal();
    }
    auto decide = [this, askAboutScreenshots] {
        m_quitting = false;
        if (!askAboutScreenshots || exitRequestAllowed()) {
            m_ports.shell.exit(0);
        }
    };
    m_quitting = true;
    const bool started =
        m_link->deliverSessions(m_settings.link.quitDeliveryTimeout,
                                [this, decide](bool /*finished*/) { m_ports.shell.runOnMain(decide); });
    if (!started) {
        decide();  // the link is ending already: nothing more can be sent
    }
}

}  // namespace kelvora::core
