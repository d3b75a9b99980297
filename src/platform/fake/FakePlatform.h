#pragma once

#include <cstdint>
#include <memory>

#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeIconRenderer.h"
#include "platform/fake/FakePermissions.h"
#include "platform/fake/MemoryCredentialStore.h"
#include "platform/fake/RecordingNotifier.h"
#include "platform/fake/RecordingShell.h"

namespace kelvora::platform {

/// Every port the core runs on, faked, for tests: the counterpart of makeSystemPlatform. Global input
/// is left to the test (the scripted input source of the headless host, app/ScriptedInputSource.h).
/// Parts hold mutexes and atomics, so the whole is kept behind a pointer and never moved.
struct FakePlatform {
    explicit FakePlatform(std::int64_t startMs) : clock(startMs) {}

    FakeClock clock;
    RecordingShell shell;
    MemoryCredentialStore credentials;
    FakePermissions permissions;
    NullOpener opener;
    FakeIconRenderer icons;
    RecordingNotifier notifier;
};

/// A fresh set of fakes, the clock at `startMs` (milliseconds since the epoch).
inline std::unique_ptr<FakePlatform> makeFakePlatform(std::int64_t startMs = 1'700'000'000'000) {
    return std::make_unique<FakePlatform>(startMs);
}

}  // namespace kelvora::platform
