#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Result.h"
#include "store/Records.h"

/// JSON forms of the records exchanged with the service and with the interface.
///
/// Readers are strict: a required key that is missing, or any listed key holding the wrong JSON type,
/// fails the whole record (and the document holding it) with a message naming the key by its path,
/// e.g. "missing field `projects[1].screenshotsEnabled`". Optional keys may be missing or null; keys
/// not listed are ignored. All functions are pure and thread-safe.
namespace kelvora::service {

using common::Error;
using common::Result;

/// Strict reader of the fields of one JSON object. The first failure is kept and later reads return
/// default values, so a record is read field by field and checked once at the end:
///
///     FieldReader r(j);
///     p.id = r.string("id");
///     p.weeklyLimitHours = r.optionalNumber("weeklyLimitHours");
///     if (r.error()) return *r.error();
///
/// The reader refers to `object`, which must outlive it.
class FieldReader {
public:
    /// `path` names `object` in messages ("projects[1]", "[3]"); empty for a top-level record. A
    /// value that is not an object is the first failure.
    explicit FieldReader(const nlohmann::json& object, std::string path = {});

    std::string string(std::string_view key);
    std::optional<std::string> optionalString(std::string_view key);
    bool boolean(std::string_view key);
    /// A JSON integer within the signed 64-bit range; floats (even 2.0) and booleans fail.
    std::int64_t integer(std::string_view key);
    std::optional<std::int64_t> optionalInteger(std::string_view key);
    /// Any JSON number, integers included (8 reads as 8.0); booleans and strings fail.
    double number(std::string_view key);
    std::optional<double> optionalNumber(std::string_view key);
    /// The array under `key`, or nullptr once a failure is recorded.
    const nlohmann::json* array(std::string_view key);

    /// The first failure, or empty.
    const std::optional<Error>& error() const { return m_error; }
    /// The full path of `key` as used in messages ("projects[1].name").
    std::string pathOf(std::string_view key) const;

private:
    enum class Need { Required, Optional };
    /// The value under `key` when it is present (and not null for an optional key) and `isType`
    /// holds for it; otherwise nullptr, recording a failure where the record is invalid.
    template <typename Check>
    const nlohmann::json* find(std::string_view key, Need need, Check isType, std::string_view expected);
    std::optional<std::int64_t> readInteger(std::string_view key, Need need);
    void fail(std::string message);

    const nlohmann::json* m_object;
    std::string m_path;
    std::optional<Error> m_error;
};

/// A project as sent by the service or the interface.
Result<store::Project> projectFromJson(const nlohmann::json& j);
Result<store::Project> projectFromJson(const nlohmann::ordered_json& j);
/// A user, the sign-in command's argument; one failing project fails the user.
Result<store::User> userFromJson(const nlohmann::json& j);
Result<store::User> userFromJson(const nlohmann::ordered_json& j);

/// Keys in the fixed order "id", "name", "weeklyLimitHours", "dailyLimitHours", "screenshotsEnabled",
/// "totalHoursThisWeek"; absent values as null, hours always as JSON floats.
nlohmann::ordered_json toJson(const store::Project& project);
/// Keys in the fixed order "uuid", "name", "email", "token", "refresh_token", "projects",
/// "current_project_id"; absent values as null.
nlohmann::ordered_json toJson(const store::User& user);

/// One element of the today's-sessions list; "durationMinutes" missing or null reads as 0.
Result<store::SyncSession> syncSessionFromJson(const nlohmann::json& j);
/// The whole today's-sessions array; one bad element fails the whole array.
Result<std::vector<store::SyncSession>> syncSessionsFromJson(const nlohmann::json& j);

/// One element of the bulk upload (keys sorted). The local id and status are never sent;
/// "activityLogs" holds `logs` in the given order and is left out entirely when `logs` is empty.
nlohmann::json sessionPayload(const store::Session& session, const std::vector<store::ActivityLog>& logs);
/// {"fileExt": "webp", "image", "projectId", "sessionUuid", "timestamp"}; the stored image text unchanged.
nlohmann::json screenshotBody(const store::PendingScreenshot& shot);
/// {"refreshToken": refreshToken}.
nlohmann::json refreshBody(std::string_view refreshToken);

}  // namespace kelvora::service
