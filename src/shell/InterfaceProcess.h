#pragma once

namespace kelvora::shell {

/// Whether the command line starts the program as the app's interface process (ui::kOption).
bool isInterfaceProcess(int argc, char** argv);

/// main() of the interface process: the windows with their web views, shown for the app over the
/// link it was given, until the app tells it to end or is gone itself. Call it first in main().
int runInterfaceProcess(int argc, char** argv);

}  // namespace kelvora::shell
