#include "platform/SessionPermissions.h"

#include <algorithm>

#include "common/Log.h"

namespace kelvora::platform {

SessionPermissions::SessionPermissions(Facility input, Facility screen, std::thread::id mainThread)
    : m_input(std::move(input)), m_screen(std::move(screen)), m_mainThread(mainThread) {}

SessionPermissions::~SessionPermissions() {
    settle();
}

void SessionPermissions::onChange(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_onChange = std::move(handler);
}

void SessionPermissions::settle() {
    std::thread behind[2];
    {
        std::lock_guard lock(m_behindMutex);
        behind[0] = std::move(m_behind[0]);
        behind[1] = std::move(m_behind[1]);
    }
    for (auto& thread : behind) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

PermissionAnswer SessionPermissions::askBehind(ports::PermissionKind kind) {
    const bool input = kind == ports::PermissionKind::Accessibility;
    const std::size_t slot = input ? 0 : 1;
    std::optional<PermissionAnswer> last;
    {
        std::lock_guard lock(m_mutex);
        last = input ? m_lastInput : m_lastScreen;
    }
    {
        std::lock_guard lock(m_behindMutex);
        if (!m_behindRunning[slot]) {
            if (m_behind[slot].joinable()) {
                m_behind[slot].join();  // ended already: it cleared its flag last
            }
            m_behindRunning[slot] = true;
            m_behind[slot] = std::thread([this, kind, slot] {
                (void)ask(kind);
                std::lock_guard done(m_behindMutex);
                m_behindRunning[slot] = false;
            });
        }
    }
    if (last) {
        return *last;
    }
    // Nothing known yet: not granted for now, and not remembered as the answer.
    return PermissionAnswer{
        false, "This permission is still being checked; the answer follows in a moment.", {}};
}

PermissionAnswer SessionPermissions::ask(ports::PermissionKind kind) {
    const bool input = kind == ports::PermissionKind::Accessibility;
    const Facility& facility = input ? m_input : m_screen;
    const bool onMain = std::this_thread::get_id() == m_mainThread;
    PermissionAnswer answer;
    if (facility.slow && facility.check && onMain) {
        answer = askBehind(kind);
    } else if (facility.check) {
        answer = facility.check();
    } else {
        answer.reason = facility.unavailable;
    }
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        if (!onMain || !facility.slow) {
            (input ? m_lastInput : m_lastScreen) = answer;
        }
        // The main thread builds what it shows (the tray menu) from its answers: told when an answer
        // it has not seen differs from the last one it got.
        bool& told = m_toldMain[input ? 0 : 1];
        if (!onMain && answer.granted != told) {
            changed = m_onChange;
        }
        told = answer.granted;
    }
    if (changed) {
        changed();
    }
    return answer;
}

bool SessionPermissions::accessibility() {
    return ask(ports::PermissionKind::Accessibility).granted;
}

bool SessionPermissions::screenRecording() {
    return ask(ports::PermissionKind::ScreenRecording).granted;
}

void SessionPermissions::request(ports::PermissionKind kind) {
    const Facility& facility = kind == ports::PermissionKind::Accessibility ? m_input : m_screen;
    if (facility.request) {
        facility.request();
        return;
    }
    const PermissionAnswer answer = ask(kind);
    if (answer.granted) {
        log::console("Engine: the permission is granted already; no settings page was opened.");
    } else if (!answer.command.empty()) {
        log::console("Engine: " + answer.reason + " Command: " + answer.command);
    } else {
        log::console("Engine: " + answer.reason + " No settings page was opened.");
    }
}

std::optional<std::string> SessionPermissions::reason() {
    std::optional<PermissionAnswer> input;
    std::optional<PermissionAnswer> screen;
    {
        std::lock_guard lock(m_mutex);
        input = m_lastInput;
        screen = m_lastScreen;
    }
    if (!input) {
        input = ask(ports::PermissionKind::Accessibility);
    }
    if (!screen) {
        screen = ask(ports::PermissionKind::ScreenRecording);
    }
    std::string text;
    for (const auto* answer : {&*input, &*screen}) {
        if (!answer->granted && !answer->reason.empty()) {
            text += (text.empty() ? "" : " ") + answer->reason;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<ports::PermissionDetail> SessionPermissions::detail(ports::PermissionKind kind) {
    const bool input = kind == ports::PermissionKind::Accessibility;
    std::optional<PermissionAnswer> last;
    {
        std::lock_guard lock(m_mutex);
        last = input ? m_lastInput : m_lastScreen;
    }
    if (!last) {
        last = ask(kind);
    }
    ports::PermissionDetail detail;
    detail.backend = (input ? m_input : m_screen).backend;
    detail.prompts = (input ? m_input : m_screen).prompts;
    if (!last->granted) {
        detail.reason = last->reason;
        if (!last->command.empty()) {
            detail.command = last->command;
        }
    }
    return detail;
}

CaptureCheck::CaptureCheck(std::function<std::unique_ptr<ports::ScreenCapturer>()> makeCapturer,
                           std::chrono::milliseconds keepGranted, std::chrono::milliseconds keepRefused)
    : m_makeCapturer(std::move(makeCapturer)), m_keepGranted(keepGranted), m_keepRefused(keepRefused) {}

PermissionAnswer CaptureCheck::operator()() {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_last && now - m_last->first < (m_last->second.granted ? m_keepGranted : m_keepRefused)) {
        return m_last->second;
    }
    PermissionAnswer answer;
    std::unique_ptr<ports::ScreenCapturer> capturer = m_makeCapturer();
    auto monitors = capturer->monitors();
    if (!monitors) {
        answer.reason = "The screen cannot be captured: " + monitors.message() + ".";
    } else if (auto image = capturer->capture(monitors->front()); !image) {
        answer.reason = "The screen cannot be captured: " + image.message() + ".";
    } else {
        const auto& px = image->pixels;
        bool lit = false;
        for (std::size_t i = 0; i + 3 < px.size() && !lit; i += 4) {
            lit = px[i] != 0 || px[i + 1] != 0 || px[i + 2] != 0;
        }
        answer.granted = lit;
        if (!lit) {
            answer.reason =
                "Screenshots come back entirely black, so the desktop does not let this program see "
                "the screen.";
        }
    }
    m_last = std::pair(now, answer);
    return answer;
}

}  // namespace kelvora::platform
