#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvora::platform {
class EvdevInputSource;
}

namespace kelvora::platform::evdev {

/// The command that gives a user read access to the input devices (effective at the next login).
inline constexpr std::string_view kGrantCommand = "sudo usermod -aG input $USER";

/// Whether global input can be counted from the kernel's input devices, and if not, why in one
/// sentence and the command that changes it (empty when no command helps).
struct InputAccess {
    bool granted = false;
    std::string reason;
    std::string command;
};

/// The answer for `source` (the running listener: granted only while it reads a device), or without
/// one for the device files in `folder` (granted when one of them may be read).
InputAccess inputAccess(const EvdevInputSource* source, const std::filesystem::path& folder);

}  // namespace kelvora::platform::evdev
