#pragma once

#include "core/Vocabulary.h"

namespace kelvora::core {

class App;
class CommandDispatcher;

/// Registers the day view's read-only command `get_today_overview`: today's sessions of every type,
/// the kept copy of today's last screenshot (with whether it still waits for upload) and of the last
/// window sample, and which recording facilities this host has. It only reads the store.
void registerDayCommands(App& app, CommandDispatcher& commands);

/// Drops the day view's copies taken before today's local midnight. Run at start-up and with every
/// periodic upload, so a copy never outlives its day by more than one upload interval (the command
/// never shows an older one).
void forget_earlier_days(App& app);

}  // namespace kelvora::core
