#include "core/EngineCommands.h"

#include <nlohmann/json.hpp>

#include "core/App.h"
#include "core/Breaks.h"
#include "core/CommandDispatcher.h"
#include "core/IdleHandling.h"
#include "core/TimerEngine.h"

namespace kelvora::core {
namespace {

CommandResult nullOr(const Result<void>& r) {
    if (!r) {
        return r.error();
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void registerEngineCommands(App& app, CommandDispatcher& c) {
    const auto sync = CommandKind::Sync;

    c.add("start_timer", sync, {},
          [&app](const Args&) { return nullOr(app.engine().start_timer_internal()); });
    c.add("stop_timer", sync, {}, [&app](const Args&) { return nullOr(app.engine().stop_timer_internal()); });
    c.add("set_current_project", sync, {{"projectId", ArgType::String}},
          [&app](const Args& a) { return nullOr(app.engine().set_current_project(a.string("projectId"))); });
    c.add("resume_after_break", sync, {{"projectId", ArgType::String}},
          [&app](const Args& a) { return nullOr(app.engine().resume_after_break(a.string("projectId"))); });
    c.add("get_idle_project", sync, {}, [&app](const Args&) -> CommandResult {
        auto project = idle_project(app);
        if (!project) {
            return project.error();
        }
        return *project;
    });
    c.add("start_break", sync,
          {{"policyId", ArgType::String}, {"durationMinutes", ArgType::U64}, {"targetName", ArgType::String}},
          [&app](const Args& a) {
              return nullOr(
                  start_break(app, a.string("policyId"), a.u64("durationMinutes"), a.string("targetName")));
          });
    c.add("process_idle_choice", sync,
          {{"idleTime", ArgType::U64}, {"keep", ArgType::Bool}, {"resume", ArgType::Bool}},
          [&app](const Args& a) {
              return nullOr(
                  process_idle_choice(app, a.u64("idleTime"), a.boolean("keep"), a.boolean("resume")));
          });
}

}  // namespace kelvora::core
