#include "core/Breaks.h"

#include "core/App.h"
#include "core/TimerEngine.h"

namespace kelvora::core {

Result<void> start_break(App& app, const std::string& policyId, std::uint64_t durationMinutes,
                         const std::string& targetName) {
    return app.engine().start_break(policyId, clampToInt64(durationMinutes), targetName);
}

}  // namespace kelvora::core
