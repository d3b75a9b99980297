/*
 * Turns JSON request bodies into session and screenshot records, and records back into ordered
 * JSON replies. A FieldReader wraps one object and keeps only the first problem, so readers fetch
 * every field and then check ok() once. readSessionArray gives each array element its own reader,
 * located as "[i]", and returns the first element's error as the whole result. Activity logs use a
 * nested reader whose finished message is copied up with failWith. Writers build ordered_json, so
 * keys come out in insertion order, and they write empty optionals as null.
 */
#include "devservice/Wire.h"

#include <limits>

namespace kelvora::devservice {
namespace {

// nlohmann stores non-negative parsed integers as unsigned. Those are accepted only up to
// INT64_MAX, so 9223372036854775808 fails instead of wrapping negative in get<int64_t>. Floats
// such as 1.5 fail on the first check.
bool isInt64(const Json& v) {
    if (!v.is_number_integer()) {
        return false;
    }
    return !v.is_number_unsigned() ||
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// An empty optional still writes its key, with value null, rather than leaving the key out.
template <typename T>
OrderedJson nullable(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

const char* const kProjectTypes[] = {"Project", "kelvora", "WorkBreakPolicy"};

// Exact, case-sensitive match against the three names in kProjectTypes.
bool knownProjectType(const std::string& type) {
    for (const char* known : kProjectTypes) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

// The key is optional: a missing or null "activityLogs" gives an empty vector with no error. A
// non-array value records an error on the session reader through array().
std::vector<ActivityLog> readActivityLogs(FieldReader& session, const std::string& where) {
    std::vector<ActivityLog> logs;
    const Json* items = session.array("activityLogs", false);
    if (items == nullptr) {
        return logs;
    }
    // Stops as soon as the session reader holds an error, so only the first bad entry is reported.
    for (std::size_t i = 0; i < items->size() && session.ok(); ++i) {
        // For example, where "[1]" and i = 0 give "[1].activityLogs[0]".
        const std::string at = where + ".activityLogs[" + std::to_string(i) + "]";
        const Json& item = (*items)[i];
        if (!item.is_object()) {
            session.failWith("activity log " + at + " must be a JSON object");
            break;
        }
        FieldReader log(item, at);
        // Braced initialisation evaluates left to right, so the first bad key in the order
        // timestamp, appName, windowTitle, url is the one reported.
        ActivityLog entry{log.integer("timestamp"), log.text("appName"), log.text("windowTitle"),
                          log.nullableText("url")};
        if (!log.ok()) {
            // The nested message already names its location, so it is copied as it stands.
            session.failWith(log.error());
            break;
        }
        logs.push_back(std::move(entry));
    }
    return logs;
}

// An empty array gives an empty vector. The first failing element aborts the whole document.
template <typename ReadOne>
common::Result<std::vector<Session>> readSessionArray(const Json& body, ReadOne readOne) {
    if (!body.is_array()) {
        return common::Error{"body must be a JSON array of sessions"};
    }
    std::vector<Session> sessions;
    sessions.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::string where = "[" + std::to_string(i) + "]";
        if (!body[i].is_object()) {
            return common::Error{"session " + where + " must be a JSON object"};
        }
        FieldReader reader(body[i], where);
        Session session = readOne(reader, where);
        if (!reader.ok()) {
            return common::Error{reader.error()};
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// Runs after every field is read. Because fail keeps an earlier error, a missing key or wrong type
// outranks these value checks.
void checkSessionValues(FieldReader& reader, const Session& s) {
    if (s.uuid.empty()) {
        reader.fail("uuid", "must not be empty");
    }
    if (!knownProjectType(s.projectType)) {
        reader.fail("projectType", "must be \"Project\", \"kelvora\" or \"WorkBreakPolicy\"");
    }
}

}  // namespace

// m_object is a reference, so the reader must not outlive the JSON it reads.
FieldReader::FieldReader(const Json& object, std::string where)
    : m_object(object), m_where(std::move(where)) {}

// With an empty `where` the message is returned unchanged; otherwise " at [3]" is appended.
std::string FieldReader::located(const std::string& message) const {
    return m_where.empty() ? message : message + " at " + m_where;
}

void FieldReader::fail(const char* key, const std::string& problem) {
    if (!m_error) {
        m_error = located("key \"" + std::string(key) + "\" " + problem);
    }
}

// Stored verbatim with no location added, unless an error is already held.
void FieldReader::failWith(const std::string& message) {
    if (!m_error) {
        m_error = message;
    }
}

// Once an error is held, every lookup returns nullptr, so later reads yield defaults without
// replacing the first message. Null counts as missing, but the message tells them apart, e.g.
// `null value for key "uuid" at [0]`.
const Json* FieldReader::find(const char* key, bool required) {
    if (m_error) {
        return nullptr;
    }
    const auto it = m_object.find(key);
    if (it == m_object.end() || it->is_null()) {
        if (required) {
            m_error = located(std::string(it == m_object.end() ? "missing key \"" : "null value for key \"") +
                              key + "\"");
        }
        return nullptr;
    }
    return &*it;
}

// Returns "" on a missing key, a null or a non-string, with the error recorded.
std::string FieldReader::text(const char* key) {
    const Json* v = find(key, true);
    if (v == nullptr) {
        return {};
    }
    if (!v->is_string()) {
        fail(key, "must be a string");
        return {};
    }
    return v->get<std::string>();
}

// Missing or null gives nullopt without an error; only a present non-string fails.
std::optional<std::string> FieldReader::nullableText(const char* key) {
    const Json* v = find(key, false);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        fail(key, "must be a string or null");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// The fallback is also returned when the value has the wrong type, but then an error is recorded.
std::string FieldReader::textOr(const char* key, const std::string& fallback) {
    return nullableText(key).value_or(fallback);
}

// Returns 0 whenever the value is not a whole number within int64_t.
std::int64_t FieldReader::integer(const char* key) {
    const Json* v = find(key, true);
    if (v == nullptr) {
        return 0;
    }
    if (!isInt64(*v)) {
        fail(key, "must be an integer");
        return 0;
    }
    return v->get<std::int64_t>();
}

std::optional<std::int64_t> FieldReader::nullableInteger(const char* key) {
    const Json* v = find(key, false);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (!isInt64(*v)) {
        fail(key, "must be an integer or null");
        return std::nullopt;
    }
    return v->get<std::int64_t>();
}

std::int64_t FieldReader::integerOr(const char* key, std::int64_t fallback) {
    return nullableInteger(key).value_or(fallback);
}

bool FieldReader::boolean(const char* key) {
    const Json* v = find(key, true);
    if (v == nullptr) {
        return false;
    }
    if (!v->is_boolean()) {
        fail(key, "must be a boolean");
        return false;
    }
    return v->get<bool>();
}

// Written out directly rather than through a nullable read; a wrong type returns the fallback and
// records the error.
bool FieldReader::booleanOr(const char* key, bool fallback) {
    const Json* v = find(key, false);
    if (v == nullptr) {
        return fallback;
    }
    if (!v->is_boolean()) {
        fail(key, "must be a boolean");
        return fallback;
    }
    return v->get<bool>();
}

// A missing key that is not required yields nullptr with no error.
const Json* FieldReader::array(const char* key, bool required) {
    const Json* v = find(key, required);
    if (v != nullptr && !v->is_array()) {
        fail(key, "must be an array");
        return nullptr;
    }
    return v;
}

// Every key is required except targetName, endTime and activityLogs, which may be missing or null.
common::Result<std::vector<Session>> sessionsFromUpload(const Json& body) {
    return readSessionArray(body, [](FieldReader& r, const std::string& where) {
        Session s;
        s.uuid = r.text("uuid");
        s.projectId = r.text("projectId");
        s.projectType = r.text("projectType");
        s.durationMinutes = r.integer("durationMinutes");
        s.targetName = r.nullableText("targetName");
        s.startTime = r.integer("startTime");
        s.endTime = r.nullableInteger("endTime");
        s.isActive = r.boolean("isActive");
        s.idleSeconds = r.integer("idleSeconds");
        s.deductedSeconds = r.integer("deductedSeconds");
        s.keyboardEvents = r.integer("keyboardEvents");
        s.mouseEvents = r.integer("mouseEvents");
        s.activityLogs = readActivityLogs(r, where);
        checkSessionValues(r, s);
        return s;
    });
}

// Only uuid, projectId and startTime are required. The projectType default "Project" passes
// checkSessionValues.
common::Result<std::vector<Session>> sessionsFromSeed(const Json& sessions) {
    return readSessionArray(sessions, [](FieldReader& r, const std::string& where) {
        Session s;
        s.uuid = r.text("uuid");
        s.projectId = r.text("projectId");
        s.projectType = r.textOr("projectType", "Project");
        s.durationMinutes = r.integerOr("durationMinutes", 0);
        s.targetName = r.nullableText("targetName");
        s.startTime = r.integer("startTime");
        s.endTime = r.nullableInteger("endTime");
        s.isActive = r.booleanOr("isActive", false);
        s.idleSeconds = r.integerOr("idleSeconds", 0);
        s.deductedSeconds = r.integerOr("deductedSeconds", 0);
        s.keyboardEvents = r.integerOr("keyboardEvents", 0);
        s.mouseEvents = r.integerOr("mouseEvents", 0);
        s.activityLogs = readActivityLogs(r, where);
        checkSessionValues(r, s);
        return s;
    });
}

// All five keys are required. The empty location means messages carry no " at ..." suffix.
common::Result<Screenshot> screenshotFromUpload(const Json& body) {
    if (!body.is_object()) {
        return common::Error{"body must be a JSON object"};
    }
    FieldReader r(body, "");
    Screenshot shot;
    shot.fileExt = r.text("fileExt");
    shot.image = r.text("image");
    shot.projectId = r.text("projectId");
    shot.sessionUuid = r.text("sessionUuid");
    shot.timestamp = r.integer("timestamp");
    if (!r.ok()) {
        return common::Error{r.error()};
    }
    return shot;
}

// Writes only id, name and email.
OrderedJson accountJson(const Account& account) {
    return OrderedJson{{"id", account.id}, {"name", account.name}, {"email", account.email}};
}

// Produces {"access":{"token":...},"refresh":{"token":...}}.
OrderedJson credentialsJson(const TokenPair& tokens) {
    return OrderedJson{{"access", {{"token", tokens.access}}}, {"refresh", {{"token", tokens.refresh}}}};
}

// The limits become null when unset. totalHoursThisWeek is written as given by the caller.
OrderedJson projectJson(const Project& project, double totalHoursThisWeek) {
    OrderedJson j;
    j["id"] = project.id;
    j["name"] = project.name;
    j["weeklyLimitHours"] = nullable(project.weeklyLimitHours);
    j["dailyLimitHours"] = nullable(project.dailyLimitHours);
    j["screenshotsEnabled"] = project.screenshotsEnabled;
    j["totalHoursThisWeek"] = totalHoursThisWeek;
    return j;
}

OrderedJson breakPolicyJson(const BreakPolicy& policy) {
    OrderedJson j;
    j["id"] = policy.id;
    j["name"] = policy.name;
    j["duration"] = policy.duration;
    j["paid"] = policy.paid;
    return j;
}

// userId and organizationId come from `owner`, not from the session. Event counts and activity
// logs are left out.
OrderedJson syncSessionJson(const Session& s, const Account& owner) {
    OrderedJson j;
    j["uuid"] = s.uuid;
    j["projectId"] = s.projectId;
    j["projectType"] = s.projectType;
    j["durationMinutes"] = s.durationMinutes;
    j["targetName"] = nullable(s.targetName);
    j["userId"] = owner.id;
    j["organizationId"] = owner.organizationId;
    j["startTime"] = s.startTime;
    j["endTime"] = nullable(s.endTime);
    j["isActive"] = s.isActive;
    j["idleSeconds"] = s.idleSeconds;
    j["deductedSeconds"] = s.deductedSeconds;
    return j;
}

// Extends the sync form. "activityLogs" is always written, as [] when the session has none.
OrderedJson storedSessionJson(const OwnedSession& owned) {
    OrderedJson j = syncSessionJson(owned.session, owned.owner);
    j["userEmail"] = owned.owner.email;
    j["keyboardEvents"] = owned.session.keyboardEvents;
    j["mouseEvents"] = owned.session.mouseEvents;
    j["receivedAt"] = owned.receivedAt;
    OrderedJson logs = OrderedJson::array();
    for (const ActivityLog& log : owned.session.activityLogs) {
        OrderedJson entry;
        entry["timestamp"] = log.timestamp;
        entry["appName"] = log.appName;
        entry["windowTitle"] = log.windowTitle;
        entry["url"] = nullable(log.url);
        logs.push_back(std::move(entry));
    }
    j["activityLogs"] = std::move(logs);
    return j;
}

}  // namespace kelvora::devservice
