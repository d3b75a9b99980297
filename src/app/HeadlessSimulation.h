#pragma once

#include <nlohmann/json.hpp>

#include "app/MainLoop.h"
#include "app/ScriptedInputSource.h"
#include "core/App.h"

namespace kelvora::app {

/// The protocol lines of kelvora-headless that stand in for the desktop around the core (see
/// docs/headless.md):
///   {"menu": "start_timer"}                      a click on a tray menu item, run on the main thread
///   {"input": {"type": "move", "dx": 12, "dy": -8}}  one global input event, delivered at once
/// Returns false when `request` is neither (then it is a command request). A malformed line of these
/// kinds is answered with {"id": null, "error": "..."}.
bool handleSimulationLine(const nlohmann::json& request, core::App& app, MainLoop& loop,
                          app::ScriptedInputSource& input);

}  // namespace kelvora::app
