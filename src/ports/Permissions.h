#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvora::ports {

enum class PermissionKind { Accessibility, ScreenRecording };

/// How one permission is served in this session.
struct PermissionDetail {
    /// The facility's backend (for example "evdev" or "wlr-screencopy"); empty when none serves it.
    std::string backend;
    /// Why the permission is missing, in one plain sentence; empty while it is granted.
    std::optional<std::string> reason;
    /// A command the user can run to grant it, where one exists.
    std::optional<std::string> command;
    /// Whether request() shows the desktop's own question or settings page for it.
    bool prompts = false;
};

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
    /// The backend of `kind` and, while it is missing, why and how to get it, as of the last query
    /// of that permission; empty where the platform tells nothing more than the answer itself.
    virtual std::optional<PermissionDetail> detail(PermissionKind /*kind*/) { return std::nullopt; }
    /// `handler` is called (on any thread) when a permission's answer changes (granted after a
    /// question, a check that ended behind the main thread's back, a grant taken away); an empty
    /// handler stops the calls.
    virtual void onChange(std::function<void()> /*handler*/) {}
};

}  // namespace kelvora::ports
