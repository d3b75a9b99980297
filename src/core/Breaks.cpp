#include "core/Breaks.h"

#include "core/App.h"
#include "store/Accounts.h"
#include "store/Sessions.h"

namespace kelvora::core {

Result<void> start_break(App& app, const std::string& policyId, std::uint64_t durationMinutes,
                         const std::string& targetName) {
    std::string email;
    {
        auto db = app.openDbWithUser();
        if (!db) {
            return db.error();
        }
        store::Connection& conn = db->conn;
        const std::optional<store::User>& user = db->user;
        if (!user) {
            return success();
        }
        if (auto stopped = store::stop_all_active_sessions(conn); !stopped) {
            return stopped.error();
        }
        if (auto started = store::start_session(conn, policyId, store::kTypeBreak,
                                                clampToInt64(durationMinutes), targetName);
            !started) {
            return started.error();
        }
        email = user->email;
    }
    app.update_tray(true, email);
    app.state().inputActivity()->is_tracking.store(false, std::memory_order_release);
    app.emit("timer-active", true);
    return success();
}

}  // namespace kelvora::core
