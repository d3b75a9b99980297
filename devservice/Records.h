#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::devservice {

/// A user account as the service knows it; never carries the password hash.
struct Account {
    std::string id;
    std::string organizationId;
    std::string name;
    std::string email;
};

struct Project {
    std::string id;
    std::string name;
    std::optional<double> weeklyLimitHours;
    std::optional<double> dailyLimitHours;
    bool screenshotsEnabled = false;
};

/// A break the project allows; `duration` is in minutes.
struct BreakPolicy {
    std::string id;
    std::string name;
    std::int64_t duration = 0;
    bool paid = false;
};

struct ActivityLog {
    std::int64_t timestamp = 0;
    std::string appName;
    std::string windowTitle;
    std::optional<std::string> url;
};

/// One work or break session as uploaded by a desktop client (instants in epoch milliseconds).
struct Session {
    std::string uuid;
    std::string projectId;
    std::string projectType;
    std::int64_t durationMinutes = 0;
    std::optional<std::string> targetName;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    bool isActive = false;
    std::int64_t idleSeconds = 0;
    std::int64_t deductedSeconds = 0;
    std::int64_t keyboardEvents = 0;
    std::int64_t mouseEvents = 0;
    std::vector<ActivityLog> activityLogs;
};

/// A stored session with its owner, as the inspection endpoints show it.
struct OwnedSession {
    Session session;
    Account owner;
    std::int64_t receivedAt = 0;
};

/// A screenshot as received; `image` is the base64 text exactly as the client sent it.
struct Screenshot {
    std::int64_t id = 0;
    std::string userId;
    std::string sessionUuid;
    std::string projectId;
    std::string fileExt;
    std::int64_t timestamp = 0;
    std::string image;
    std::int64_t receivedAt = 0;
};

struct TokenPair {
    std::string access;
    std::string refresh;
};

}  // namespace kelvora::devservice
