#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/Result.h"

namespace kelvora::app {

/// Copies Kelvora's GNOME Shell extension from `source` (the gnome-extension folder) into
/// `dataHome`/gnome-shell/extensions/<uuid>/: metadata.json and the entry file GNOME Shell
/// `shellMajor` loads (ES modules from 45 on, legacy/extension.js before). Replaces an older copy.
/// Returns the folder written.
common::Result<std::filesystem::path> installGnomeExtensionFiles(const std::filesystem::path& source,
                                                                 const std::filesystem::path& dataHome,
                                                                 int shellMajor);

/// The major version of the GNOME Shell of this session (asked over the session bus) or, without a
/// running one, of the installed gnome-shell program; empty when neither tells.
std::optional<int> gnomeShellMajorVersion();

/// `--install-gnome-extension` (install is true) and `--uninstall-gnome-extension`: installs the
/// extension for this user and enables it in GNOME Shell's settings, or disables and removes it.
/// Prints what it did; the process's exit status.
int runGnomeExtensionCommand(bool install);

}  // namespace kelvora::app
