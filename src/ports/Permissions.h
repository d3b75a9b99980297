#pragma once

#include <optional>
#include <string>

namespace kelvora::ports {

enum class PermissionKind { Accessibility, ScreenRecording };

/// What the operating system lets this process do. "Accessibility" means reading global keyboard
/// and mouse input; "screen recording" means reading the screen's pixels.
class Permissions {
public:
    virtual ~Permissions() = default;
    /// Asked without any prompt.
    virtual bool accessibility() = 0;
    /// Asked without any prompt.
    virtual bool screenRecording() = 0;
    /// Asks for the permission with the system's own prompt where the platform has one, then opens
    /// the system settings page for it where the platform has one. Never fails.
    virtual void request(PermissionKind kind) = 0;
    /// Why the permissions cannot be had at all in this session (for example a desktop whose
    /// security model keeps every program from reading global input and the screen); empty when
    /// nothing general stands in the way.
    virtual std::optional<std::string> reason() { return std::nullopt; }
    /// Whether request() can do anything here: a prompt or a settings page that grants the
    /// permissions. False on a desktop that has no such permission to ask for.
    virtual bool requestable() { return true; }
};

}  // namespace kelvora::ports
