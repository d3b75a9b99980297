#include "core/Breaks.h"

#include <limits>

#include "core/App.h"
#include "store/Accounts.h"
#include "store/Sessions.h"

namespace kelvora::core {

Result<void> start_break(App& app, const std::string& policyId, std::uint64_t durationMinutes,
                         const std::string& targetName) {
    std::string email;
    {
        auto conn = app.openDb();
        if (!conn) {
            return conn.error();
        }
        auto user = store::get_user_profile(*conn);
        if (!user) {
            return user.error();
        }
        if (!user->has_value()) {
            return success();
        }
        if (auto stopped = store::stop_all_active_sessions(*conn); !stopped) {
            return stopped.error();
        }
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const auto minutes = static_cast<std::int64_t>(durationMinutes > max ? max : durationMinutes);
        if (auto started = store::start_session(*conn, policyId, store::kTypeBreak, minutes, targetName);
            !started) {
            return started.error();
        }
        email = (*user)->email;
    }
    app.update_tray(true, email);
    app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    app.emit("timer-active", true);
    return success();
}

}  // namespace kelvora::core
