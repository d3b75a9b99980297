// The dispatcher's argument decoding on any bytes, for every argument type: a call either reaches
// its handler with every declared argument of its type, or fails before it.
#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "core/CommandDispatcher.h"

using namespace kelvora;
using core::ArgType;

namespace {

// Builds the dispatcher once, with one command per argument type, one without arguments and one
// that takes all four types together.
const core::CommandDispatcher& dispatcher() {
    // A static built by an immediately called lambda, so registration happens on the first call
    // only and every fuzz run shares the same dispatcher.
    static const core::CommandDispatcher commands = [] {
        core::CommandDispatcher c;
        // Ignores its arguments, so reaching it only shows that decoding let the call through.
        auto echo = [](const core::Args&) -> core::CommandResult { return nlohmann::ordered_json(true); };
        c.add("text", core::CommandKind::Sync, {{"name", ArgType::String}}, echo);
        c.add("count", core::CommandKind::Sync, {{"seconds", ArgType::U64}}, echo);
        c.add("flag", core::CommandKind::Async, {{"on", ArgType::Bool}}, echo);
        c.add("none", core::CommandKind::Sync, {}, echo);
        c.add("login", core::CommandKind::Sync, {{"user", ArgType::User}},
              [](const core::Args& a) -> core::CommandResult {
                  return nlohmann::ordered_json(a.user("user").uuid);
              });
        c.add("all", core::CommandKind::Sync,
              {{"name", ArgType::String},
               {"seconds", ArgType::U64},
               {"on", ArgType::Bool},
               {"user", ArgType::User}},
              [](const core::Args& a) -> core::CommandResult {
                  // Reads every declared argument through its typed accessor, so a call that got
                  // past decoding really uses each value.
                  return nlohmann::ordered_json(a.string("name").size() + a.u64("seconds") +
                                                (a.boolean("on") ? 1u : 0u) + a.user("user").projects.size());
              });
        return c;
    }();
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With no callback and exceptions off, malformed JSON comes back as a discarded value instead
    // of throwing, and such input is skipped.
    const auto args = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
    if (args.is_discarded()) {
        return 0;
    }
    // The same arguments go to every registered name and then to an unknown one; the results are
    // dropped.
    for (const std::string& name : dispatcher().names()) {
        (void)dispatcher().dispatch(name, args);
    }
    (void)dispatcher().dispatch("no_such_command", args);
    return 0;
}
