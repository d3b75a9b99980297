// The command surface: every command the interface may call, with its arguments and kind.
#include <nlohmann/json.hpp>

#include "common/LocalTime.h"
#include "common/Log.h"
#include "core/App.h"
#include "core/DayCommands.h"
#include "core/EngineCommands.h"
#include "core/ServiceLink.h"
#include "core/SignIn.h"
#include "service/RecordJson.h"
#include "store/Accounts.h"
#include "store/Sessions.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void App::registerCommands() {
    auto& c = m_commands;
    const auto sync = CommandKind::Sync;
    const auto async = CommandKind::Async;

    c.add("greet", sync, {{"name", ArgType::String}}, [](const Args& a) -> CommandResult {
        return Json("Hello, " + a.string("name") + "! You've been greeted from Engine!");
    });

    c.add("login", sync, {{"user", ArgType::User}}, [this](const Args& a) -> CommandResult {
        if (auto r = sign_in(*this, a.user("user")); !r) {
            return r.error();
        }
        return Json(nullptr);
    });

    c.add("logout", sync, {}, [this](const Args&) -> CommandResult {
        if (auto r = sign_out(*this); !r) {
            return r.error();
        }
        return Json(nullptr);
    });

    c.add("check_auth", sync, {}, [this](const Args&) -> CommandResult {
        auto conn = openDb();
        if (!conn) {
            return conn.error();
        }
        auto user = store::get_user(*conn);
        if (!user) {
            return user.error();
        }
        if (!user->has_value()) {
            return Json(nullptr);
        }
        return service::toJson(**user);
    });

    c.add("get_project_today_total", sync, {{"projectId", ArgType::String}},
          [this](const Args& a) -> CommandResult {
              auto conn = openDb();
              if (!conn) {
                  return conn.error();
              }
              auto seconds = store::get_today_total_time(*conn, a.string("projectId"));
              if (!seconds) {
                  return seconds.error();
              }
              return Json(formatDuration(*seconds));
          });

    c.add("get_timer_status", sync, {}, [this](const Args&) -> CommandResult {
        auto lock = m_state.lockDbPath();
        auto conn = openDbLocked(lock);
        if (!conn) {
            return Json(false);
        }
        auto active = store::get_global_active_session(*conn);
        return Json(active && active->has_value());
    });

    c.add("get_used_break_ids", sync, {}, [this](const Args&) -> CommandResult {
        auto conn = openDb();
        if (!conn) {
            return conn.error();
        }
        auto ids = store::list_break_policy_ids_since(*conn, localMidnightMs(m_ports.clock.nowMs()));
        if (!ids) {
            return ids.error();
        }
        return Json(*ids);
    });

    // The breaks taken today with the time each lasted: the break dialog lists them as used.
    c.add("get_break_usage", sync, {}, [this](const Args&) -> CommandResult {
        auto conn = openDb();
        if (!conn) {
            return conn.error();
        }
        auto usage = store::list_break_usage_since(*conn, localMidnightMs(m_ports.clock.nowMs()));
        if (!usage) {
            return usage.error();
        }
        Json out = Json::array();
        for (const auto& u : *usage) {
            out.push_back(Json{{"policyId", u.policyId}, {"seconds", u.seconds}});
        }
        return out;
    });

    c.add("get_idle_time", sync, {}, [this](const Args&) -> CommandResult {
        auto idle = m_state.idleTime();
        log::info("Engine: get_idle_time called, returning: " +
                  (idle ? std::to_string(*idle) : std::string("none")));
        return idle ? Json(*idle) : Json(nullptr);
    });

    c.add("check_permissions", async, {}, [this](const Args&) -> CommandResult {
        Json state = Json::object();
        state["accessibility"] = m_ports.permissions.accessibility();
        state["screenRecording"] = m_ports.permissions.screenRecording();
        // Only when a permission is missing for a reason no settings page can change.
        if (!state["accessibility"].get<bool>() || !state["screenRecording"].get<bool>()) {
            if (auto why = m_ports.permissions.reason()) {
                state["reason"] = *why;
            }
        }
        // Per permission: the backend serving it and, while missing, why and the command that grants it.
        Json details = Json::object();
        for (const auto& [name, kind] : {std::pair{"accessibility", PermissionKind::Accessibility},
                                         std::pair{"screenRecording", PermissionKind::ScreenRecording}}) {
            if (auto detail = m_ports.permissions.detail(kind)) {
                Json entry = Json::object();
                entry["backend"] = detail->backend;
                entry["prompts"] = detail->prompts;
                if (detail->reason) {
                    entry["reason"] = *detail->reason;
                }
                if (detail->command) {
                    entry["command"] = *detail->command;
                }
                details[name] = std::move(entry);
            }
        }
        if (!details.empty()) {
            state["details"] = std::move(details);
        }
        return state;
    });

    // Whether "Enable" in the permissions view can do anything on this desktop.
    c.add("can_request_permissions", sync, {},
          [this](const Args&) -> CommandResult { return Json(m_ports.permissions.requestable()); });

    c.add("open_permissions_settings", async, {{"typeName", ArgType::String}},
          [this](const Args& a) -> CommandResult {
              const std::string& type = a.string("typeName");
              log::console("Opening permissions settings for: " + type);
              if (type == "accessibility") {
                  log::console("Requesting accessibility permission and opening settings");
                  m_ports.permissions.request(PermissionKind::Accessibility);
              } else if (type == "screenRecording") {
                  log::console("Requesting screen recording permission and opening settings");
                  m_ports.permissions.request(PermissionKind::ScreenRecording);
              } else {
                  log::console("Unknown permission type: " + type);
              }
              return Json(nullptr);
          });

    c.add("force_quit", sync, {}, [this](const Args&) -> CommandResult {
        m_ports.shell.exit(0);
        return Json(nullptr);
    });

    registerLinkCommands(*this, c);
    registerEngineCommands(*this, c);
    registerDayCommands(*this, c);
}

}  // namespace kelvora::core
