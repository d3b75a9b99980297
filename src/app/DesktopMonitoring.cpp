#include "app/DesktopMonitoring.h"

#include <cstdlib>

#include "common/Log.h"
#include "core/AppConfig.h"
#include "core/TimerEngine.h"
#include "monitor/ExtensionBrowserUrl.h"

namespace kelvora::app {
namespace {

common::Result<void> apply(MonitoringOptions& options, const std::string& name, const std::string& value) {
    if (name == "--no-monitoring") {
        options.enabled = false;
        return common::success();
    }
    auto seconds = core::config::parseSeconds(value);
    if (!seconds) {
        return common::Error{name + ": " + seconds.message()};
    }
    if (seconds->count() <= 0) {
        return common::Error{name + ": must be more than 0 seconds"};
    }
    if (name == "--capture-interval") {
        options.settings.captureInterval = *seconds;
    } else {
        options.settings.sampleInterval = *seconds;
    }
    return common::success();
}

}  // namespace

bool MonitoringOptions::isOption(const std::string& arg) {
    return arg == "--no-monitoring" || arg == "--capture-interval" || arg == "--sample-interval";
}

common::Result<MonitoringOptions> MonitoringOptions::resolve(
    const std::vector<std::pair<std::string, std::string>>& given) {
    MonitoringOptions options;
    if (const char* off = std::getenv("KELVORA_NO_MONITORING");
        off != nullptr && *off != '\0' && std::string(off) != "0") {
        options.enabled = false;
    }
    for (const auto& [variable, name] : {std::pair{"KELVORA_CAPTURE_INTERVAL", "--capture-interval"},
                                         std::pair{"KELVORA_SAMPLE_INTERVAL", "--sample-interval"}}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            if (auto applied = apply(options, name, value); !applied) {
                return common::Error{std::string(variable) + ": " + applied.message()};
            }
        }
    }
    for (const auto& [name, value] : given) {
        if (auto applied = apply(options, name, value); !applied) {
            return applied.error();
        }
    }
    return options;
}

common::Result<void> CombinedInputSource::start(Handler handler) {
    if (auto started = m_scripted.start(handler); !started) {
        return started;
    }
    if (m_desktop != nullptr) {
        if (auto started = m_desktop->start(handler); !started) {
            // Scripted input still works; the desktop's is missing and the permission answer says so.
            return started;
        }
    }
    return common::success();
}

void CombinedInputSource::stop() {
    if (m_desktop != nullptr) {
        m_desktop->stop();
    }
    m_scripted.stop();
}

DesktopMonitoring::DesktopMonitoring(const MonitoringOptions& options, platform::Platform& platform,
                                     ScriptedInputSource& scripted)
    : m_options(options),
      m_platform(platform),
      m_active(options.enabled && platform.desktopInput && platform.session.desktop),
      m_input(scripted, m_active ? platform.desktopInput.get() : nullptr) {
    if (!options.enabled) {
        log::console("Monitor: monitoring is switched off");
    } else if (!m_active) {
        log::console(
            "Monitor: no X display or Wayland compositor; input comes only from the script and no "
            "screenshots are "
            "taken");
    }
}

DesktopMonitoring::~DesktopMonitoring() {
    detach();
}

void DesktopMonitoring::attach(core::App& app) {
    if (!m_active) {
        return;
    }
    const std::shared_ptr<core::InputActivity> activity = app.state().inputActivity();
    m_platform.desktopInput->setWantsMotion([activity] { return activity->is_tracking.load(); });
    app.state().setRecording({static_cast<bool>(m_platform.makeCapturer), m_platform.activeWindow != nullptr,
                              m_platform.activeWindow != nullptr && m_platform.browserRelay != nullptr});
    if (m_platform.browserRelay) {
        m_browserUrl = std::make_unique<monitor::ExtensionBrowserUrl>(*m_platform.browserRelay);
    } else {
        m_browserUrl = std::make_unique<ports::NoBrowserUrl>();
    }
    {
        std::lock_guard lock(m_mutex);
        m_monitoring = std::make_unique<monitor::Monitoring>(
            monitor::MonitorContext{
                app.ports().shell,
                app.ports().clock,
                [&app] { return app.state().lockDbPath(); },
                [&app](const std::unique_lock<std::mutex>& pathLock) { return app.openDbLocked(pathLock); },
                m_platform.makeCapturer,
                m_platform.activeWindow.get(),
                m_browserUrl.get(),
            },
            m_options.settings);
    }
    using Activity = std::shared_ptr<core::InputActivity>;
    app.engine().setMonitoringHooks({
        [this](const Activity& a) {
            // Motion is selected from now on, while the timer runs.
            m_platform.desktopInput->refresh();
            std::lock_guard lock(m_mutex);
            if (m_monitoring) {
                m_monitoring->startCaptureLoop(
                    {std::shared_ptr<std::atomic<bool>>(a, &a->is_tracking),
                     std::shared_ptr<std::atomic<bool>>(a, &a->capture_loop_running)});
            }
        },
        [this](const Activity& a) {
            std::lock_guard lock(m_mutex);
            if (m_monitoring) {
                m_monitoring->startActivityLoop(
                    {std::shared_ptr<std::atomic<bool>>(a, &a->is_tracking),
                     std::shared_ptr<std::atomic<bool>>(a, &a->activity_loop_running)});
            }
        },
    });
}

void DesktopMonitoring::detach() {
    std::unique_ptr<monitor::Monitoring> ending;
    {
        std::lock_guard lock(m_mutex);
        ending = std::move(m_monitoring);
    }
    ending.reset();
}

}  // namespace kelvora::app
