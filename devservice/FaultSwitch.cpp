/*
 * Holds armed fault rules in arming order under one mutex, shared by all request threads. take
 * finds the first rule matching phase, method and path, copies its action and counts down its
 * uses, dropping the rule at zero.
 */
#include "devservice/FaultSwitch.h"

#include <algorithm>

namespace kelvora::devservice {
namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == path;
}

}  // namespace

void FaultSwitch::add(FaultRule rule) {
    const std::lock_guard lock(m_mutex);
    m_rules.push_back(std::move(rule));
}

void FaultSwitch::clear() {
    const std::lock_guard lock(m_mutex);
    m_rules.clear();
}

std::vector<FaultRule> FaultSwitch::rules() const {
    const std::lock_guard lock(m_mutex);
    return m_rules;
}

std::optional<FaultAction> FaultSwitch::take(const std::string& method, const std::string& path,
                                             FaultPhase phase) {
    const std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_rules.begin(), m_rules.end(), [&](const FaultRule& rule) {
        return rule.phase == phase && (rule.method == "*" || rule.method == method) &&
               pathMatches(rule.path, path);
    });
    if (it == m_rules.end()) {
        return std::nullopt;
    }
    FaultAction action{it->status, it->delayMs, it->body, it->contentType};
    // A rule armed with remaining 0 or less still fires once before it is removed.
    if (--it->remaining <= 0) {
        m_rules.erase(it);
    }
    return action;
}

}  // namespace kelvora::devservice
