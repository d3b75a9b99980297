#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvora::ports {

/// A button on a desktop notification: `id` comes back to the caller, `label` is what the user sees.
struct NotificationAction {
    std::string id;
    std::string label;
};

/// One desktop notification (freedesktop org.freedesktop.Notifications on Linux).
struct Notification {
    std::string title;
    std::string body;
    std::vector<NotificationAction> actions;
    /// A notification with the same non-empty tag replaces the one shown before it.
    std::string tag;
};

/// Desktop notifications. Every method may be called from any thread and never blocks on the
/// notification service: with no service on the bus a notification is logged and dropped.
class Notifier {
public:
    virtual ~Notifier() = default;
    /// Shows `notification`. `onAction` runs on the main thread with the id of the action the user
    /// chose; it is never called when the notification is dismissed or expires.
    virtual void notify(const Notification& notification,
                        std::function<void(const std::string& actionId)> onAction = {}) = 0;
};

}  // namespace kelvora::ports
