/*
 * Dispatches one protocol line that simulates the desktop: tray clicks and notification choices
 * are queued to the main loop, input is delivered at once, and every other kind returns false.
 */
#include "app/HeadlessSimulation.h"

#include <string>

namespace kelvora::app {

bool handleSimulationLine(const ProtocolLine& line, core::App& app, MainLoop& loop,
                          ScriptedInputSource& input, HeadlessNotifier& notifier) {
    switch (line.kind) {
        case ProtocolLine::Kind::Menu:
            // The app is captured by reference, so it must outlive the loop's queued tasks; the
            // menu id is copied.
            loop.post([&app, id = line.menuItem] { app.onTrayMenu(id); });
            return true;
        case ProtocolLine::Kind::Input:
            (void)input.deliver(line.input);
            return true;
        // The choose result is dropped: an unknown id still counts as a handled line.
        case ProtocolLine::Kind::NotificationAction:
            (void)notifier.choose(line.notification, line.action);
            return true;
        case ProtocolLine::Kind::Blank:
        case ProtocolLine::Kind::Command:
        case ProtocolLine::Kind::Invalid:
            break;
    }
    return false;
}

}  // namespace kelvora::app
