#pragma once

#include "app/HeadlessNotifier.h"
#include "app/MainLoop.h"
#include "app/ProtocolLine.h"
#include "app/ScriptedInputSource.h"
#include "core/App.h"

namespace kelvora::app {

/// Runs the protocol lines of kelvora-headless that stand in for the desktop around the core (see
/// docs/headless.md): a Menu line is a tray menu click, run on the main thread; an Input line is one
/// global input event, delivered at once on the calling thread (standing in for the listener's); a
/// NotificationAction line is the user's choice on a notification, its handler run on the main thread.
/// Returns false for the other kinds of line.
bool handleSimulationLine(const ProtocolLine& line, core::App& app, MainLoop& loop,
                          ScriptedInputSource& input, HeadlessNotifier& notifier);

}  // namespace kelvora::app
