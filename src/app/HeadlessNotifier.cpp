/*
 * Turns each notification into one JSON protocol line on standard output and files its action
 * handler under a fresh numeric id, which choose later looks up and queues on the main loop. The
 * mutex guards only the id counter and the handler map, so the line is written and handlers run
 * outside it.
 */
#include "app/HeadlessNotifier.h"

#include <nlohmann/json.hpp>

#include "app/HeadlessShell.h"

namespace kelvora::app {

void HeadlessNotifier::notify(const ports::Notification& notification,
                              std::function<void(const std::string& actionId)> onAction) {
    nlohmann::ordered_json shown;
    {
        std::lock_guard lock(m_mutex);
        // Ids start at 1 and rise by one on every call, whether or not a handler is kept, so ids
        // without a handler make choose return false.
        const std::int64_t id = m_next++;
        if (onAction) {
            m_handlers.emplace(id, std::move(onAction));
        }
        shown["id"] = id;
    }
    shown["title"] = notification.title;
    shown["body"] = notification.body;
    shown["actions"] = nlohmann::ordered_json::array();
    for (const auto& action : notification.actions) {
        shown["actions"].push_back({{"id", action.id}, {"label", action.label}});
    }
    shown["tag"] = notification.tag;
    HeadlessShell::writeProtocolLine({{"notification", std::move(shown)}});
}

bool HeadlessNotifier::choose(std::int64_t id, const std::string& action) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_handlers.find(id);
        if (it == m_handlers.end()) {
            return false;
        }
        // The handler is copied so it can run after the lock is released, and the entry stays in
        // the map, so the same notification can be chosen again.
        handler = it->second;
    }
    m_loop.post([handler, action] { handler(action); });
    return true;
}

}  // namespace kelvora::app
