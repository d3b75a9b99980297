#pragma once

#include "core/Vocabulary.h"

namespace kelvora::core {

class App;
class CommandDispatcher;

/// Registers the commands of the timer, breaks and idle resolution on `commands`: start_timer,
/// stop_timer, set_current_project, start_break and process_idle_choice. Replaces earlier
/// registrations of the same names.
void registerEngineCommands(App& app, CommandDispatcher& commands);

}  // namespace kelvora::core
