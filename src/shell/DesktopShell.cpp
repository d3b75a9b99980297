#include "shell/DesktopShell.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/Log.h"
#include "shell/Bridge.h"
#include "shell/UiProcess.h"

namespace kelvora::shell {

namespace {

struct MainTask {
    std::function<void()> task;
};

gboolean runMainTask(gpointer data) {
    static_cast<MainTask*>(data)->task();
    return G_SOURCE_REMOVE;
}

void deleteMainTask(gpointer data) {
    delete static_cast<MainTask*>(data);
}

}  // namespace

DesktopShell::DesktopShell(ShellConfig config)
    : m_config(std::move(config)), m_mainThread(std::this_thread::get_id()) {}

DesktopShell::~DesktopShell() {
    if (m_trayOpenedSource != 0) {
        g_source_remove(m_trayOpenedSource);
    }
    m_ui.reset();
    removeTray();
}

void DesktopShell::setCommandHandler(CommandHandler handler) {
    m_commands = std::move(handler);
}

void DesktopShell::setTrayHandler(std::function<void(const std::string& id)> handler) {
    m_trayHandler = std::move(handler);
}

void DesktopShell::setRestartHandler(std::function<void(const std::vector<std::string>& args)> handler) {
    m_restartHandler = std::move(handler);
}

void DesktopShell::start(const std::vector<WindowSettings>& windows) {
    // The tray item first: it is on the bus while the rest comes up.
    m_tray = std::make_unique<TrayItem>(m_config.trayId, m_config.trayTitle, m_config.fallbackIconName,
                                        [this](const std::string& id) {
                                            if (m_trayHandler) {
                                                m_trayHandler(id);
                                            }
                                        });
    // Told a moment later: the panel first gets its answer and the menu's layout, and what the handler
    // starts (perhaps the interface process) does not hold the menu back.
    m_tray->setOpenedHandler([this] {
        if (m_trayOpened && m_trayOpenedSource == 0) {
            m_trayOpenedSource = g_timeout_add(100, &DesktopShell::trayOpened, this);
        }
    });
    m_windows = windows;
    {
        std::lock_guard lock(m_labelsMutex);
        for (const auto& settings : windows) {
            m_labels.push_back(settings.label);
        }
    }
    WindowHostConfig hostConfig{m_config.version,    m_config.serviceOrigin, m_config.devOrigin,
                                m_config.automation, m_config.placementFile, m_config.pageGraceSeconds};
    UiProcess::Callbacks callbacks;
    callbacks.command = [this](const std::string& label, const std::string& cmd, const nlohmann::json& args,
                               Reply reply) {
        if (!m_commands) {
            reply(false, "command " + cmd + " not found");
            return;
        }
        m_commands(label, cmd, args, std::move(reply));
    };
    callbacks.restart = [this] { restart(); };
    callbacks.lost = [this](const std::string& label) {
        std::lock_guard lock(m_labelsMutex);
        m_labels.erase(std::remove(m_labels.begin(), m_labels.end(), label), m_labels.end());
    };
    callbacks.parentHandle = [this](const std::string& handle) {
        std::lock_guard lock(m_parentMutex);
        m_parentHandle = handle;
    };
    callbacks.runOnMain = [this](std::function<void()> task) { runOnMain(std::move(task)); };
    m_ui = std::make_unique<UiProcess>(std::move(hostConfig), windows,
                                       m_config.argv.empty() ? std::string("kelvora") : m_config.argv.front(),
                                       m_config.appId, std::move(callbacks));
}

void DesktopShell::showStartWindows() {
    const bool shownAtStart = std::any_of(m_windows.begin(), m_windows.end(),
                                          [](const auto& window) { return window.visibleAtStart; });
    if (m_config.automation) {
        // A WebDriver session reaches the app through the web engine's automation: the interface
        // process must be up before the driver connects, and it stays.
        m_ui->startAhead();
    }
    if (!shownAtStart) {
        return;  // started in the background: the interface process waits until a window is shown
    }
    if (m_config.automation || !m_tray) {
        showWindowsAtStart();
        return;
    }
    // The interface process starts now and loads the web engine meanwhile; the windows are shown
    // once a panel has read the tray item's menu, so that the panel's first reading is answered at
    // once.
    m_ui->startAhead();
    m_tray->whenMenuRead([this] { showWindowsAtStart(); }, kMenuReadBoundMs);
}

void DesktopShell::showWindowsAtStart() {
    for (const auto& window : m_windows) {
        if (window.visibleAtStart) {
            m_ui->window(window.label, ports::WindowAction::Show);
        }
    }
}

void DesktopShell::preparePage(std::string_view label) {
    m_ui->prepare(std::string(label));
}

gboolean DesktopShell::trayOpened(gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    self->m_trayOpenedSource = 0;
    self->m_trayOpened();
    return G_SOURCE_REMOVE;
}

bool DesktopShell::anyPage() const {
    return m_ui && m_ui->running();
}

void DesktopShell::setTrayOpenedHandler(std::function<void()> handler) {
    m_trayOpened = std::move(handler);
}

void DesktopShell::setEventObserver(std::function<void(std::string_view event)> observer) {
    m_eventObserver = std::move(observer);
}

void DesktopShell::presentMain() {
    m_ui->window("main", ports::WindowAction::Show);
    m_ui->window("main", ports::WindowAction::Focus);
}

void DesktopShell::onMain(std::function<void()> task) {
    if (onMainThread()) {
        task();
    } else {
        runOnMain(std::move(task));
    }
}

void DesktopShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!bridge::deliverable(event)) {
        return;
    }
    onMain([this, payload, name = std::string(event)] {
        m_ui->emit(name, payload);
        if (m_eventObserver) {
            m_eventObserver(name);
        }
    });
}

void DesktopShell::runOnMain(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &runMainTask, new MainTask{std::move(task)}, &deleteMainTask);
}

bool DesktopShell::window(std::string_view label, ports::WindowAction action) {
    if (onMainThread()) {
        return m_ui->window(std::string(label), action);
    }
    if (!hasWindow(label)) {
        return false;
    }
    // From another thread: carried out on the main thread in order; the caller does not wait.
    runOnMain([this, name = std::string(label), action] {
        if (!m_ui->window(name, action)) {
            log::error("Shell: window \"" + name + "\" could not be changed");
        }
    });
    return true;
}

bool DesktopShell::hasWindow(std::string_view label) {
    std::lock_guard lock(m_labelsMutex);
    return std::find(m_labels.begin(), m_labels.end(), label) != m_labels.end();
}

bool DesktopShell::windowVisible(std::string_view label) {
    return m_ui->visible(std::string(label));
}

bool DesktopShell::windowFocused(std::string_view label) {
    return m_ui->focused(std::string(label));
}

void DesktopShell::setTrayMenu(const std::vector<ports::MenuItem>& items) {
    onMain([this, items] {
        if (m_tray) {
            m_tray->setMenu(items);
        }
    });
}

void DesktopShell::setTrayIcon(const std::vector<ports::RgbaImage>& sizes) {
    if (!m_tray) {
        return;
    }
    // The pixels are converted on the caller's thread; only the switch happens on the main thread.
    GVariant* pixmaps = g_variant_ref_sink(TrayItem::pixmapsOf(sizes));
    onMain([this, pixmaps] { m_tray->setIcon(pixmaps); });
}

void DesktopShell::setTrayText(const ports::TrayText& text) {
    if (m_tray) {
        onMain([this, text] { m_tray->setText(text); });
    }
}

bool DesktopShell::hasTray() {
    return m_tray != nullptr;
}

std::string DesktopShell::parentWindowHandle() {
    std::lock_guard lock(m_parentMutex);
    return m_parentHandle;
}

void DesktopShell::removeTray() {
    if (m_tray) {
        m_tray->withdraw();
    }
}

void DesktopShell::endWindows() {
    if (m_ui) {
        m_ui->end();
    }
}

void DesktopShell::exit(int code) {
    removeTray();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void DesktopShell::restart() {
    std::vector<std::string> args;
    if (!m_config.argv.empty()) {
        args.assign(m_config.argv.begin() + 1, m_config.argv.end());
    }
    if (m_restartHandler) {
        // It returns when the restart waits (for a running timer to stop): the app goes on until then.
        m_restartHandler(args);
        return;
    }
    removeTray();
    endWindows();
    std::fflush(stdout);
    std::fflush(stderr);
    std::string self = "/proc/self/exe";
    std::vector<char*> words{self.data()};
    for (auto& arg : args) {
        words.push_back(arg.data());
    }
    words.push_back(nullptr);
    ::execv(self.c_str(), words.data());
    log::consoleError("Shell: the restart failed; ending");
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace kelvora::shell
