#pragma once

#include <atomic>
#include <vector>

#include "ports/Opener.h"
#include "ports/Permissions.h"

namespace kelvora::platform {

/// Permissions set by the test; both granted unless changed. Thread-safe.
class FakePermissions final : public ports::Permissions {
public:
    bool accessibility() override { return m_accessibility.load(); }
    bool screenRecording() override { return m_screenRecording.load(); }
    void request(ports::PermissionKind /*kind*/) override {}

    void set(bool accessibility, bool screenRecording) {
        m_accessibility = accessibility;
        m_screenRecording = screenRecording;
    }

private:
    std::atomic<bool> m_accessibility{true};
    std::atomic<bool> m_screenRecording{true};
};

/// An opener that opens nothing.
class NullOpener final : public ports::Opener {
public:
    common::Result<void> open(std::string_view /*address*/) override { return {}; }
};

}  // namespace kelvora::platform
