#pragma once

#include <vector>

/// Variables this process sets for itself and the helper processes it starts (the web engine's), but
/// not for the programs it opens for the user: a browser started for a link must not inherit the
/// settings chosen for the app's own pages.
namespace kelvora::common {

/// Sets `name` to `value` unless it is set already (the user's choice wins; then nothing is noted).
/// Call while the process has a single thread: it changes the environment.
void setForOwnProcesses(const char* name, const char* value);

/// This process's environment without what setForOwnProcesses() set: for execve-style calls. The
/// pointers point into the environment, which the caller must not change while using them.
std::vector<char*> environmentForOthers();

}  // namespace kelvora::common
