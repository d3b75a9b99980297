#pragma once

#include "core/Vocabulary.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/Result.h"

namespace kelvora::core {

class App;

/// Starts listening to global input through the InputSource port: every event is applied to the
/// shared InputActivity on the listener thread, and an idle gap is posted to the main thread, where
/// "internal:idle_gap_detected" is emitted and handled by onIdleGapDetected. A source that cannot
/// listen is reported on standard error; the application keeps running without input counting.
void start_idle_check(App& app);

/// The idle gap handler (main thread): `payload` must be a non-negative JSON integer, the gap in
/// seconds. Remembers the gap as the idle time, stops the timer and, on the main thread, shows the
/// "idle" window (unminimised and focused) and emits "idle_ended" with the gap. Anything else is
/// logged and ignored.
void onIdleGapDetected(App& app, const nlohmann::ordered_json& payload);

/// How long after showing the idle window it is checked for the focus; a window the desktop did not
/// focus by then makes the tray item ask for attention and a notification say that the window waits.
inline constexpr std::chrono::milliseconds kIdleFocusCheckDelay{1500};

/// The project an unanswered idle gap belongs to, as {"id", "name"} ("name" null when the project is
/// not in the user's list): the project whose session the gap interrupted, else the current one
/// (where the answer is recorded then); null without a user or project.
Result<nlohmann::ordered_json> idle_project(App& app);

/// Records the user's answer to an idle gap: `idleSeconds` are added to the idle seconds of the
/// newest session of the project the gap interrupted (else of the current project) and, unless `keep`, to its
/// deducted seconds; then the idle time is emptied, the timer restarts when `resume`, and the "idle" window
/// is hidden. Without a user or without a current project nothing is written and the idle time is kept, but
/// the window is hidden. Errors are database errors or the restart's refusal; steps already done are not
/// undone.
Result<void> process_idle_choice(App& app, std::uint64_t idleSeconds, bool keep, bool resume);

}  // namespace kelvora::core
