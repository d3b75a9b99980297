#include "core/CommandDispatcher.h"

#include <exception>
#include <stdexcept>

#include "service/RecordJson.h"

namespace kelvora::core {
namespace {

std::string argError(std::string_view command, std::string_view arg, std::string_view why) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

std::string jsonTypeName(const nlohmann::json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        return "integer " + v.dump();
    }
    if (v.is_number_float()) {
        return "number " + v.dump();
    }
    return v.type_name();
}

}  // namespace

const Args::Value& Args::at(std::string_view name) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) {
        throw std::logic_error("argument not declared: " + std::string(name));
    }
    return it->second;
}

void CommandDispatcher::add(std::string name, CommandKind kind, std::vector<ArgSpec> args,
                            CommandHandler handler) {
    m_commands.insert_or_assign(std::move(name), Entry{kind, std::move(args), std::move(handler)});
}

std::optional<CommandKind> CommandDispatcher::kindOf(std::string_view name) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) {
        return std::nullopt;
    }
    return it->second.kind;
}

std::vector<std::string> CommandDispatcher::names() const {
    std::vector<std::string> out;
    out.reserve(m_commands.size());
    for (const auto& [name, entry] : m_commands) {
        out.push_back(name);
    }
    return out;
}

Result<Args> CommandDispatcher::decode(std::string_view name, const Entry& entry,
                                       const nlohmann::json& args) const {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& object = args.is_null() ? kEmpty : args;
    if (!object.is_object()) {
        return Error{"invalid args for command `" + std::string(name) + "`: expected a JSON object, got " +
                     std::string(object.type_name())};
    }
    Args decoded;
    for (const ArgSpec& arg : entry.args) {
        auto it = object.find(arg.name);
        if (it == object.end()) {
            return Error{argError(name, arg.name, "missing required key " + arg.name)};
        }
        const nlohmann::json& v = *it;
        switch (arg.type) {
            case ArgType::String:
                if (!v.is_string()) {
                    return Error{argError(name, arg.name, "expected a string, got " + jsonTypeName(v))};
                }
                decoded.set(arg.name, v.get<std::string>());
                break;
            case ArgType::U64:
                if (v.is_number_unsigned()) {
                    decoded.set(arg.name, v.get<std::uint64_t>());
                } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
                    decoded.set(arg.name, static_cast<std::uint64_t>(v.get<std::int64_t>()));
                } else {
                    return Error{
                        argError(name, arg.name, "expected a non-negative integer, got " + jsonTypeName(v))};
                }
                break;
            case ArgType::Bool:
                if (!v.is_boolean()) {
                    return Error{argError(name, arg.name, "expected a boolean, got " + jsonTypeName(v))};
                }
                decoded.set(arg.name, v.get<bool>());
                break;
            case ArgType::User: {
                auto user = service::userFromJson(v);
                if (!user) {
                    return Error{argError(name, arg.name, user.message())};
                }
                decoded.set(arg.name, std::move(user).value());
                break;
            }
        }
    }
    return decoded;
}

CommandResult CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) {
        return Error{"command " + std::string(name) + " not found"};
    }
    auto decoded = decode(name, it->second, args);
    if (!decoded) {
        return decoded.error();
    }
    try {
        return it->second.handler(*decoded);
    } catch (const std::exception& e) {
        return Error{"command `" + std::string(name) + "` failed: " + e.what()};
    }
}

}  // namespace kelvora::core
