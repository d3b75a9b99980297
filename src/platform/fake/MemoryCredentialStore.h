#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ports/CredentialStore.h"

namespace kelvora::platform {

/// Credential store kept in memory, for unit tests only: the running program never picks it.
class MemoryCredentialStore final : public ports::CredentialStore {
public:
    common::Result<std::optional<std::string>> read(std::string_view uuid, Kind kind) override {
        std::lock_guard lock(m_mutex);
        if (m_failing) {
            return common::Error{"credential store unavailable"};
        }
        auto it = m_items.find(key(uuid, kind));
        if (it == m_items.end()) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>{it->second};
    }
    common::Result<void> write(std::string_view uuid, Kind kind, std::string_view secret) override {
        std::lock_guard lock(m_mutex);
        if (m_failing) {
            return common::Error{"credential store unavailable"};
        }
        m_items[key(uuid, kind)] = std::string(secret);
        return {};
    }
    common::Result<void> remove(std::string_view uuid, Kind kind) override {
        std::lock_guard lock(m_mutex);
        if (m_failing) {
            return common::Error{"credential store unavailable"};
        }
        m_items.erase(key(uuid, kind));
        return {};
    }

    common::Result<void> removeAllExcept(std::string_view uuid) override {
        std::lock_guard lock(m_mutex);
        if (m_failing) {
            return common::Error{"credential store unavailable"};
        }
        std::erase_if(m_items, [&](const auto& item) { return item.first.first != uuid; });
        return {};
    }

    /// Makes every later call fail, as an unreachable store would.
    void setFailing(bool failing) {
        std::lock_guard lock(m_mutex);
        m_failing = failing;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    static std::pair<std::string, Kind> key(std::string_view uuid, Kind kind) {
        return {std::string(uuid), kind};
    }

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, Kind>, std::string> m_items;
    bool m_failing = false;
};

}  // namespace kelvora::platform
