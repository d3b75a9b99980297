/*
 * Keeps the newest payload of each event name for each window, together with an order number, so
 * that take() can give the events back in emission order. add() numbers events from m_order.
 * markEnd() records m_order and then jumps it ahead by kHandoverBlock. handedOver() numbers from
 * the recorded value, so handed-back events sort after what was added before the end and before
 * anything added later.
 */
#include "shell/PageBacklog.h"

#include <algorithm>

namespace kelvora::shell {

PageBacklog::PageBacklog(std::vector<std::string> labels) {
    for (auto& label : labels) {
        m_windows[std::move(label)];
    }
}

void PageBacklog::add(const std::string& name, const nlohmann::ordered_json& payload) {
    // Events that cannot be delivered, or that a new page does not need, are dropped here.
    if (!bridge::deliverable(name) || !bridge::keptForNewPage(name)) {
        return;
    }
    const std::uint64_t order = ++m_order;
    // All windows share one order number, and a later add of the same name replaces the earlier
    // entry.
    for (auto& [label, events] : m_windows) {
        events[name] = Kept{order, payload};
    }
}

void PageBacklog::markEnd() {
    m_handoverBase = m_order;
    m_order += kHandoverBlock;
}

void PageBacklog::handedOver(const std::string& label, const std::vector<bridge::HeldEvent>& events) {
    const auto window = m_windows.find(label);
    if (window == m_windows.end()) {
        return;
    }
    std::uint64_t order = m_handoverBase;
    for (const auto& event : events) {
        ++order;
        auto& kept = window->second;
        // With base 10, three handed-back events get 11, 12 and 13; an entry added after markEnd
        // has an order above 10 + 2^32 and is kept, while an older entry of the same name is
        // replaced.
        if (auto it = kept.find(event.name); it == kept.end() || it->second.order < order) {
            kept[event.name] = Kept{order, event.payload};
        }
    }
}

std::map<std::string, std::vector<bridge::HeldEvent>> PageBacklog::take() {
    std::map<std::string, std::vector<bridge::HeldEvent>> out;
    for (auto& [label, events] : m_windows) {
        if (events.empty()) {
            continue;
        }
        std::vector<std::pair<std::uint64_t, bridge::HeldEvent>> ordered;
        for (auto& [name, kept] : events) {
            ordered.emplace_back(kept.order, bridge::HeldEvent{name, std::move(kept.payload)});
        }
        events.clear();
        // The inner map is keyed by name, so sorting by order restores emission order.
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& list = out[label];
        for (auto& entry : ordered) {
            list.push_back(std::move(entry.second));
        }
    }
    return out;
}

void PageBacklog::remove(const std::string& label) {
    m_windows.erase(label);
}

}  // namespace kelvora::shell
