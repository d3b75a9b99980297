#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/MainLoop.h"
#include "ports/Notifier.h"

namespace kelvora::app {

/// The notifier of the headless host: every notification is one protocol line on standard output,
///   {"notification": {"id": 1, "title": "...", "body": "...", "actions": [{"id": "show", "label":
///    "Open Kelvora"}], "tag": "timer"}}
/// and a {"notification_action": {"id": 1, "action": "show"}} line on standard input plays the user
/// choosing that action: its handler runs on the host's main loop. Thread-safe.
class HeadlessNotifier final : public ports::Notifier {
public:
    explicit HeadlessNotifier(MainLoop& loop) : m_loop(loop) {}

    void notify(const ports::Notification& notification,
                std::function<void(const std::string& actionId)> onAction = {}) override;

    /// The user chose `action` on notification `id`: its handler is queued on the main loop. False for
    /// an unknown id or a notification without a handler.
    bool choose(std::int64_t id, const std::string& action);

private:
    MainLoop& m_loop;
    std::mutex m_mutex;
    std::int64_t m_next = 1;
    std::map<std::int64_t, std::function<void(const std::string&)>> m_handlers;
};

}  // namespace kelvora::app
