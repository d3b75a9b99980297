#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ports/CredentialStore.h"

namespace kelvora::platform {

/// Tokens in the desktop's secret service (libsecret): one item per user uuid and token kind, found by
/// the string attributes "uuid" and "kind" ("access" / "refresh") under the schema `schemaName`, and
/// stored in the default collection. Secrets never reach a log line or an error text. Each data folder
/// of the application has a schema of its own (see config::applicationIdFor), so removeAllExcept
/// leaves the items of another data folder alone.
///
/// Every call gives up after `timeout`: a secret service that waits for an unlock prompt nobody answers,
/// or a bus that does not reply, yields an Error instead of blocking the caller for ever. Error texts
/// start with "Credential store unavailable: ".
///
/// Thread-safe: calls from several threads are served one at a time.
class SecretCredentialStore final : public ports::CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    explicit SecretCredentialStore(std::string schemaName,
                                   std::chrono::milliseconds timeout = kDefaultTimeout);

    common::Result<std::optional<std::string>> read(std::string_view uuid, Kind kind) override;
    common::Result<void> write(std::string_view uuid, Kind kind, std::string_view secret) override;
    common::Result<void> remove(std::string_view uuid, Kind kind) override;
    common::Result<void> removeAllExcept(std::string_view uuid) override;

private:
    const std::string m_schemaName;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
};

}  // namespace kelvora::platform
