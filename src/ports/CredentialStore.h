#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace kelvora::ports {

/// The user's secret store for the service tokens: one item per user uuid and token kind, under the
/// bundle identifier. Implementations are thread-safe; every call may block on IPC.
class CredentialStore {
public:
    enum class Kind { Access, Refresh };

    virtual ~CredentialStore() = default;

    /// The stored secret, empty when no such item exists; an Error when the store cannot be reached.
    virtual common::Result<std::optional<std::string>> read(std::string_view uuid, Kind kind) = 0;
    /// Creates or replaces the item.
    virtual common::Result<void> write(std::string_view uuid, Kind kind, std::string_view secret) = 0;
    /// Removes the item; a missing item is no error.
    virtual common::Result<void> remove(std::string_view uuid, Kind kind) = 0;
    /// Removes the items of every uuid but `uuid`, of both kinds: what a sign-out that could not
    /// reach the store left behind. Items of other applications are not touched.
    virtual common::Result<void> removeAllExcept(std::string_view uuid) = 0;
};

inline std::string_view kindName(CredentialStore::Kind kind) {
    return kind == CredentialStore::Kind::Access ? "access" : "refresh";
}

}  // namespace kelvora::ports
