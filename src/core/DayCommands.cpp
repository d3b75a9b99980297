#include "core/DayCommands.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/LocalTime.h"
#include "core/App.h"
#include "core/CommandDispatcher.h"
#include "core/ServiceLink.h"
#include "store/Sessions.h"
#include "store/TodayKeep.h"

namespace kelvora::core {
namespace {

using Json = nlohmann::ordered_json;

Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json sessionJson(const store::Session& s, bool elsewhere) {
    Json j = Json::object();
    j["uuid"] = s.uuid;
    j["projectId"] = s.projectId;
    j["projectType"] = s.projectType;
    j["targetName"] = optionalText(s.targetName);
    j["start"] = s.startTime;
    j["end"] = s.endTime ? Json(*s.endTime) : Json(nullptr);
    j["active"] = s.isActive;
    j["elsewhere"] = elsewhere;
    j["idleSeconds"] = s.idleSeconds;
    j["deductedSeconds"] = s.deductedSeconds;
    j["keyboardEvents"] = s.keyboardEvents;
    j["mouseEvents"] = s.mouseEvents;
    return j;
}

/// Minutes local time is ahead of UTC at `epochMs` (the system time zone, as the day's start).
std::int64_t utcOffsetMinutes(std::int64_t epochMs) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff) / 60;
}

CommandResult todayOverview(App& app) {
    auto conn = app.openDb();
    if (!conn) {
        return conn.error();
    }
    const std::int64_t now = app.ports().clock.nowMs();
    const std::int64_t dayStart = common::localMidnightMs(now);
    auto sessions = store::get_sessions_touching(*conn, dayStart);
    if (!sessions) {
        return sessions.error();
    }
    auto shot = store::get_kept_shot(*conn, dayStart);
    if (!shot) {
        return shot.error();
    }
    auto sample = store::get_kept_sample(*conn, dayStart);
    if (!sample) {
        return sample.error();
    }

    Json out = Json::object();
    out["dayStart"] = dayStart;
    out["now"] = now;
    // The page shows the times in the core's zone, which need not be its own.
    out["utcOffsetMinutes"] = utcOffsetMinutes(now);
    Json list = Json::array();
    const std::set<std::string> elsewhere = app.serviceLink().runningElsewhere();
    for (const auto& s : *sessions) {
        list.push_back(sessionJson(s, !s.isActive && elsewhere.count(s.uuid) != 0));
    }
    out["sessions"] = std::move(list);

    out["lastScreenshot"] = nullptr;
    if (shot->has_value()) {
        const store::KeptShot& k = **shot;
        auto queued = store::is_screenshot_queued(*conn, k.screenshotId);
        if (!queued) {
            return queued.error();
        }
        Json j = Json::object();
        j["takenAt"] = k.takenAt;
        j["projectId"] = k.projectId;
        j["uploaded"] = !*queued;
        j["thumbnail"] = "data:image/webp;base64," + k.thumbnail;
        out["lastScreenshot"] = std::move(j);
    }
    out["lastSample"] = nullptr;
    if (sample->has_value()) {
        const store::KeptSample& k = **sample;
        Json j = Json::object();
        j["takenAt"] = k.takenAt;
        j["projectId"] = k.projectId;
        j["appName"] = k.appName;
        j["windowTitle"] = k.windowTitle;
        j["url"] = optionalText(k.url);
        out["lastSample"] = std::move(j);
    }
    const RecordingFacilities facilities = app.state().recording();
    Json recording = Json::object();
    recording["screenshots"] = facilities.screenshots;
    recording["windowSamples"] = facilities.windowSamples;
    recording["browserAddresses"] = facilities.browserAddresses;
    out["recording"] = std::move(recording);
    return out;
}

}  // namespace

void registerDayCommands(App& app, CommandDispatcher& c) {
    c.add("get_today_overview", CommandKind::Async, {}, [&app](const Args&) { return todayOverview(app); });
}

void forget_earlier_days(App& app) {
    if (auto conn = app.openDb()) {
        (void)store::forget_kept_before(*conn, common::localMidnightMs(app.ports().clock.nowMs()));
    }
}

}  // namespace kelvora::core
