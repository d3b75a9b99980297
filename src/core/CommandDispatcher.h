#pragma once

#include "core/Vocabulary.h"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Result.h"
#include "store/Records.h"

namespace kelvora::core {

/// Where a command runs: sync commands on the main thread, one at a time; async ones on the
/// background pool. The host that receives the call decides by this.
enum class CommandKind { Sync, Async };

/// The JSON types a command argument may have. U64 is a non-negative JSON integer; User is the
/// signed-in user record in its JSON form.
enum class ArgType { String, U64, Bool, User };

struct ArgSpec {
    std::string name;  ///< camelCase key in the arguments object
    ArgType type;
};

/// Arguments of one call, decoded and checked before the handler runs: every accessor finds its key
/// with the declared type.
class Args {
public:
    using Value = std::variant<std::string, std::uint64_t, bool, store::User>;

    const std::string& string(std::string_view name) const { return std::get<std::string>(at(name)); }
    std::uint64_t u64(std::string_view name) const { return std::get<std::uint64_t>(at(name)); }
    bool boolean(std::string_view name) const { return std::get<bool>(at(name)); }
    const store::User& user(std::string_view name) const { return std::get<store::User>(at(name)); }

    void set(std::string name, Value value) { m_values.insert_or_assign(std::move(name), std::move(value)); }

private:
    const Value& at(std::string_view name) const;
    std::map<std::string, Value, std::less<>> m_values;
};

/// A command's answer: its JSON value (key order kept), or the error text the interface receives.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandHandler = std::function<CommandResult(const Args&)>;

/// Knows every command by name, decodes arguments by their keys and runs the handler. Thread-safe
/// for dispatch once registration is over.
class CommandDispatcher {
public:
    /// Registers `name`; a second registration replaces the first.
    void add(std::string name, CommandKind kind, std::vector<ArgSpec> args, CommandHandler handler);

    /// The kind of a registered command, empty for an unknown name.
    std::optional<CommandKind> kindOf(std::string_view name) const;

    /// Runs `name` with `args` (a JSON object; null counts as {}). Unknown names, and arguments that
    /// are missing or of the wrong type, fail before any handler runs, with a text that names the
    /// command (and the argument). Exceptions from a handler become error results.
    CommandResult dispatch(std::string_view name, const nlohmann::json& args) const;

    std::vector<std::string> names() const;

private:
    struct Entry {
        CommandKind kind;
        std::vector<ArgSpec> args;
        CommandHandler handler;
    };
    Result<Args> decode(std::string_view name, const Entry& entry, const nlohmann::json& args) const;

    std::map<std::string, Entry, std::less<>> m_commands;
};

}  // namespace kelvora::core
