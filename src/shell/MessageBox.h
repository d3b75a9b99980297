#pragma once

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "shell/WindowSettings.h"

namespace kelvora::shell {

/// Shows a modal message box over `parent` for a page's "dialog:message" call ("title", "message",
/// "kind": "info", "warning" or "error"); `reply` settles the call with null once it is closed.
void showMessageBox(GtkWindow* parent, const nlohmann::json& args, Reply reply);

}  // namespace kelvora::shell
