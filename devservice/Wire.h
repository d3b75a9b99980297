#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "devservice/Records.h"

/// The JSON forms the service reads and writes. Readers are strict about the keys the desktop
/// client is documented to send (a missing required key or a wrong type fails the whole document
/// with a message naming the key and where it is) and ignore keys they do not know.
namespace kelvora::devservice {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// Reads typed fields of one JSON object. The first problem is kept; later reads return defaults,
/// so a caller reads everything and checks `ok()` once.
class FieldReader {
public:
    /// `where` locates the object in the document ("" for the body itself, "[3]" for an element).
    FieldReader(const Json& object, std::string where);

    std::string text(const char* key);
    std::optional<std::string> nullableText(const char* key);
    std::string textOr(const char* key, const std::string& fallback);
    std::int64_t integer(const char* key);
    std::optional<std::int64_t> nullableInteger(const char* key);
    std::int64_t integerOr(const char* key, std::int64_t fallback);
    bool boolean(const char* key);
    bool booleanOr(const char* key, bool fallback);
    /// The array under `key`; nullptr when it is missing or null (and then an error if `required`).
    const Json* array(const char* key, bool required);
    /// Records a problem with `key` unless one is already recorded.
    void fail(const char* key, const std::string& problem);
    /// Records a complete message (from a nested reader) unless one is already recorded.
    void failWith(const std::string& message);

    bool ok() const { return !m_error.has_value(); }
    const std::string& error() const { return *m_error; }

private:
    const Json* find(const char* key, bool required);
    std::string located(const std::string& message) const;

    const Json& m_object;
    std::string m_where;
    std::optional<std::string> m_error;
};

/// The bulk upload body: an array of session payloads with their optional "activityLogs".
common::Result<std::vector<Session>> sessionsFromUpload(const Json& body);
/// The sessions of an admin seeding body: uuid, projectId and startTime required, the rest defaulted.
common::Result<std::vector<Session>> sessionsFromSeed(const Json& sessions);
/// The screenshot upload body (owner and receive time are left for the caller).
common::Result<Screenshot> screenshotFromUpload(const Json& body);

OrderedJson accountJson(const Account& account);
OrderedJson credentialsJson(const TokenPair& tokens);
OrderedJson projectJson(const Project& project, double totalHoursThisWeek);
OrderedJson breakPolicyJson(const BreakPolicy& policy);
/// The today's-sessions element form, with owner and organisation.
OrderedJson syncSessionJson(const Session& session, const Account& owner);
/// Everything stored about a session, for inspection.
OrderedJson storedSessionJson(const OwnedSession& owned);

}  // namespace kelvora::devservice
