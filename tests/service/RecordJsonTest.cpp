/*
 * Tests the conversions between JSON and the store records. userFromJson and projectFromJson read
 * users and projects, and toJson writes them back in a fixed key order. syncSessionsFromJson reads
 * a whole array of today's sessions at once. sessionPayload, screenshotBody and refreshBody build
 * the bodies sent out. Each failure case changes one field of a valid document through a JSON
 * pointer and expects an exact message. That message names the broken field by its path, as
 * `projects[1].screenshotsEnabled` or `[1].userId`.
 */
#include "service/RecordJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvora::service {
namespace {

using nlohmann::json;

// One change to the valid document, paired with the exact error message that change must produce.
struct Mutation {
    std::string pointer;        // where to change the valid document ("" is the whole document)
    std::optional<json> value;  // the new value, or empty to remove the key
    std::string message;        // the expected failure
};

// The document is taken by value, so the shared constants stay untouched between cases. With a
// value, indexing by pointer sets or creates the key, and "" replaces the whole document. Without
// a value, the last token is erased from its parent object: "/projects/1/screenshotsEnabled"
// removes that key from the second project.
json mutated(json doc, const Mutation& m) {
    const json::json_pointer ptr(m.pointer);
    if (m.value) {
        doc[ptr] = *m.value;
    } else {
        doc.at(ptr.parent_pointer()).erase(ptr.back());
    }
    return doc;
}

// Keys are deliberately out of table order and include extras ("role", "color"). The second
// project has no weekly limit and no totals, so the written form shows both reordering and nulls.
const json kUser = json::parse(R"({
    "projects": [
        {"screenshotsEnabled": true, "name": "Alpha", "id": "p-1", "weeklyLimitHours": 40,
         "dailyLimitHours": 8, "totalHoursThisWeek": 12.5, "color": "#fff"},
        {"id": "p-2", "name": "Beta", "dailyLimitHours": null, "screenshotsEnabled": false}
    ],
    "current_project_id": "p-1",
    "token": "tok", "email": "ada@example.org", "name": "Ada", "uuid": "u-1", "role": "admin"
})");

TEST(RecordJsonTest, ReadsUserAndWritesItBackInTableOrder) {
    const auto user = userFromJson(kUser);
    ASSERT_TRUE(user.ok()) << user.message();
    // With no "refresh_token" key in the input, the refresh token is read as empty rather than as
    // an error.
    EXPECT_EQ(user->refreshToken, std::nullopt);
    ASSERT_EQ(user->projects.size(), 2u);
    // The integer 8 in the input is held as the double 8.0.
    EXPECT_EQ(user->projects[0].dailyLimitHours, std::optional(8.0));
    EXPECT_EQ(user->projects[1].weeklyLimitHours, std::nullopt);
    EXPECT_FALSE(user->projects[1].screenshotsEnabled);

    // Integers come back as floats, absent values as null, keys in the fixed order.
    EXPECT_EQ(toJson(*user).dump(),
              R"({"uuid":"u-1","name":"Ada","email":"ada@example.org","token":"tok","refresh_token":null,)"
              R"("projects":[{"id":"p-1","name":"Alpha","weeklyLimitHours":40.0,"dailyLimitHours":8.0,)"
              R"("screenshotsEnabled":true,"totalHoursThisWeek":12.5},{"id":"p-2","name":"Beta",)"
              R"("weeklyLimitHours":null,"dailyLimitHours":null,"screenshotsEnabled":false,)"
              R"("totalHoursThisWeek":null}],"current_project_id":"p-1"})");

    // The written (ordered) form reads back to the same record.
    const auto again = userFromJson(toJson(*user));
    // Reading the ordered output gives a record equal to the first, so write then read loses
    // nothing.
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(*again, *user);
    // A single project written by toJson can be read back alone by projectFromJson.
    const auto project = projectFromJson(toJson(user->projects[1]));
    ASSERT_TRUE(project.ok()) << project.message();
    EXPECT_EQ(*project, user->projects[1]);
}

TEST(RecordJsonTest, RejectsUserWithMissingKeyOrWrongType) {
    // The messages show which fields may be null. "refresh_token" and "current_project_id" take a
    // string or null, but "email" null is rejected. Number limits take null, but booleans and
    // strings do not.
    const std::vector<Mutation> cases = {
        {"/projects/1/screenshotsEnabled", std::nullopt, "missing field `projects[1].screenshotsEnabled`"},
        {"/token", std::nullopt, "missing field `token`"},
        {"/name", 5, "invalid type for `name`: expected a string"},
        {"/email", nullptr, "invalid type for `email`: expected a string"},
        {"/refresh_token", 1, "invalid type for `refresh_token`: expected a string or null"},
        {"/current_project_id", false, "invalid type for `current_project_id`: expected a string or null"},
        {"/projects", json::object(), "invalid type for `projects`: expected an array"},
        {"/projects/0", "p-1", "invalid type for `projects[0]`: expected an object"},
        {"/projects/0/dailyLimitHours", true,
         "invalid type for `projects[0].dailyLimitHours`: expected a number or null"},
        {"/projects/0/weeklyLimitHours", "40",
         "invalid type for `projects[0].weeklyLimitHours`: expected a number or null"},
        {"/projects/1/screenshotsEnabled", 1,
         "invalid type for `projects[1].screenshotsEnabled`: expected a boolean"},
        {"", json::array(), "invalid type: expected an object"},
    };
    // Each case mutates a fresh copy of kUser, so every failure comes from exactly one change.
    for (const auto& c : cases) {
        const auto user = userFromJson(mutated(kUser, c));
        ASSERT_FALSE(user.ok()) << c.pointer;
        EXPECT_EQ(user.message(), c.message) << c.pointer;
    }
}

// s-1 is complete and carries an unknown "extra" key. s-2 leaves durationMinutes, targetName and
// endTime out entirely, while s-3 sets them to null, so absent and null can be compared.
const json kSyncSessions = json::parse(R"([
    {"uuid": "s-1", "projectId": "p-1", "projectType": "Project", "durationMinutes": 15,
     "targetName": "Lunch", "userId": "u-1", "organizationId": "o-1", "startTime": 1700000000000,
     "endTime": 1700000900000, "isActive": false, "idleSeconds": 60, "deductedSeconds": 30, "extra": [1]},
    {"uuid": "s-2", "projectId": "p-2", "projectType": "kelvora", "userId": "u-1",
     "organizationId": "o-1", "startTime": 1700001000000, "isActive": true, "idleSeconds": 0,
     "deductedSeconds": 0},
    {"uuid": "s-3", "projectId": "b-1", "projectType": "WorkBreakPolicy", "durationMinutes": null,
     "targetName": null, "userId": "u-1", "organizationId": "o-1", "startTime": 1700002000000,
     "endTime": null, "isActive": true, "idleSeconds": 0, "deductedSeconds": 0}
])");

TEST(RecordJsonTest, ReadsTodaysSessions) {
    const auto sessions = syncSessionsFromJson(kSyncSessions);
    ASSERT_TRUE(sessions.ok()) << sessions.message();
    ASSERT_EQ(sessions->size(), 3u);
    // Aggregate in field order: uuid, projectId, projectType, durationMinutes, targetName, userId,
    // organizationId, startTime, endTime, isActive, idleSeconds, deductedSeconds. The "extra" key
    // has no place in it.
    const store::SyncSession first{"s-1", "p-1",         "Project",     15,    "Lunch", "u-1",
                                   "o-1", 1700000000000, 1700000900000, false, 60,      30};
    EXPECT_EQ((*sessions)[0], first);
    // An absent key and an explicit null read the same way: durationMinutes becomes 0, and
    // targetName and endTime are empty.
    for (const auto& s : {(*sessions)[1], (*sessions)[2]}) {
        EXPECT_EQ(s.durationMinutes, 0) << s.uuid;
        EXPECT_EQ(s.targetName, std::nullopt) << s.uuid;
        EXPECT_EQ(s.endTime, std::nullopt) << s.uuid;
        EXPECT_TRUE(s.isActive) << s.uuid;
    }
}

TEST(RecordJsonTest, OneBadSessionFailsTheWholeArray) {
    // 2.0 fails just like 1.5, because integer fields require a JSON integer rather than a float
    // with an integral value. 9223372036854775808 is one above the largest signed 64-bit value. It
    // parses as unsigned and is reported as out of range, not as a wrong type.
    const std::vector<Mutation> cases = {
        {"/1/userId", std::nullopt, "missing field `[1].userId`"},
        {"/1/startTime", 1.5, "invalid type for `[1].startTime`: expected an integer"},
        {"/1/startTime", 2.0, "invalid type for `[1].startTime`: expected an integer"},
        {"/1/startTime", "1700001000000", "invalid type for `[1].startTime`: expected an integer"},
        {"/1/durationMinutes", 2.5, "invalid type for `[1].durationMinutes`: expected an integer or null"},
        {"/1/idleSeconds", true, "invalid type for `[1].idleSeconds`: expected an integer"},
        {"/1/isActive", "true", "invalid type for `[1].isActive`: expected a boolean"},
        {"/1/endTime", "later", "invalid type for `[1].endTime`: expected an integer or null"},
        {"/1/deductedSeconds", 9223372036854775808u,
         "invalid value for `[1].deductedSeconds`: out of the 64-bit integer range"},
        {"/1", 3, "invalid type for `[1]`: expected an object"},
        {"", json::object(), "invalid type: expected an array"},
    };
    for (const auto& c : cases) {
        const auto sessions = syncSessionsFromJson(mutated(kSyncSessions, c));
        ASSERT_FALSE(sessions.ok()) << c.pointer;
        EXPECT_EQ(sessions.message(), c.message) << c.pointer;
    }
}

// The payload is written with its keys in alphabetical order, and "activityLogs" appears only when
// the log list is non-empty.
TEST(RecordJsonTest, SessionPayloadHasSortedKeysAndActivityLogsOnlyWhenPresent) {
    store::Session session;
    session.id = 9;
    session.status = "pending";
    session.uuid = "s-1";
    session.projectId = "p-1";
    session.projectType = "Project";
    session.startTime = 1700000000000;
    session.isActive = true;
    session.idleSeconds = 120;
    session.deductedSeconds = 30;
    session.keyboardEvents = 42;
    session.mouseEvents = 7;

    // The opening brace is left out so the same field text can follow either "{" or the
    // activityLogs entry.
    const std::string fields =
        R"("deductedSeconds":30,"durationMinutes":0,"endTime":null,"idleSeconds":120,"isActive":true,)"
        R"("keyboardEvents":42,"mouseEvents":7,"projectId":"p-1","projectType":"Project",)"
        R"("startTime":1700000000000,"targetName":null,"uuid":"s-1"})";
    // id and status stay out of the payload. Unset fields appear as durationMinutes 0 and null
    // endTime and targetName.
    EXPECT_EQ(sessionPayload(session, {}).dump(), "{" + fields);

    // Stored order is kept even where timestamps are not ascending.
    const std::vector<store::ActivityLog> logs = {
        {1700000060000, "Editor", "main.cpp", std::nullopt},
        {1700000030000, "Browser", "Docs", "https://example.org/"},
    };
    // The log entries keep their keys sorted and show a missing url as null.
    EXPECT_EQ(sessionPayload(session, logs).dump(),
              R"({"activityLogs":[{"appName":"Editor","timestamp":1700000060000,"url":null,)"
              R"("windowTitle":"main.cpp"},{"appName":"Browser","timestamp":1700000030000,)"
              R"("url":"https://example.org/","windowTitle":"Docs"}],)" +
                  fields);
}

TEST(RecordJsonTest, ScreenshotAndRefreshBodies) {
    // Fields are id 3, session uuid, project id, timestamp and image data.
    const store::PendingScreenshot shot{3, "s-1", "p-1", 1700000000000, "UklGRg=="};
    // The id is not sent, and "fileExt":"webp" is added to every screenshot body.
    EXPECT_EQ(screenshotBody(shot).dump(),
              R"({"fileExt":"webp","image":"UklGRg==","projectId":"p-1","sessionUuid":"s-1",)"
              R"("timestamp":1700000000000})");
    EXPECT_EQ(refreshBody("r-tok").dump(), R"({"refreshToken":"r-tok"})");
}

}  // namespace
}  // namespace kelvora::service
