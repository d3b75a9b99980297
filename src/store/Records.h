#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The records the store reads and writes. Their JSON forms live in the service layer.
namespace kelvora::store {

struct Project {
    std::string id;
    std::string name;
    std::optional<double> weeklyLimitHours;
    std::optional<double> dailyLimitHours;
    bool screenshotsEnabled = true;
    std::optional<double> totalHoursThisWeek;
    bool operator==(const Project&) const = default;
};

struct User {
    std::string uuid;
    std::string name;
    std::string email;
    std::string token;
    std::optional<std::string> refreshToken;
    std::vector<Project> projects;
    std::optional<std::string> currentProjectId;
    bool operator==(const User&) const = default;
};

/// One row of `sessions`, fields in the order every session query selects them.
struct Session {
    std::optional<std::int64_t> id;
    std::string uuid;
    std::string projectId;
    std::string projectType;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    bool isActive = false;
    std::int64_t idleSeconds = 0;
    std::int64_t deductedSeconds = 0;
    std::string status;
    std::int64_t keyboardEvents = 0;
    std::int64_t mouseEvents = 0;
    std::int64_t durationMinutes = 0;
    std::optional<std::string> targetName;
    bool operator==(const Session&) const = default;
};

/// One session of the service's list of today's sessions (read only).
struct SyncSession {
    std::string uuid;
    std::string projectId;
    std::string projectType;
    std::int64_t durationMinutes = 0;
    std::optional<std::string> targetName;
    std::string userId;
    std::string organizationId;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    bool isActive = false;
    std::int64_t idleSeconds = 0;
    std::int64_t deductedSeconds = 0;
    bool operator==(const SyncSession&) const = default;
};

struct ActivityLog {
    std::int64_t timestamp = 0;
    std::string appName;
    std::string windowTitle;
    std::optional<std::string> url;
    bool operator==(const ActivityLog&) const = default;
};

struct PendingScreenshot {
    std::int64_t id = 0;
    std::string sessionUuid;
    std::string projectId;
    std::int64_t timestamp = 0;
    std::string imageData;
    bool operator==(const PendingScreenshot&) const = default;
};

/// Session types the engine distinguishes.
inline constexpr const char* kTypeProject = "Project";
inline constexpr const char* kTypeService = "kelvora";
inline constexpr const char* kTypeBreak = "WorkBreakPolicy";

}  // namespace kelvora::store
