#include "shell/GtkShell.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/Log.h"
#include "shell/Bridge.h"
#include "shell/MessageBox.h"
#include "shell/Pages.h"
#include "shell/ShellWindow.h"
#include "shell/WindowPlacements.h"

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

// What preferCpuRendering() set, to be taken back once the toolkit is up.
bool g_setToolkitGl = false;
bool g_setEglVendors = false;

}  // namespace

void GtkShell::preferCpuRendering() {
    // GDK reads this once, when it opens the display: no GLX visual search, no GL driver.
    if (std::getenv("GDK_GL") == nullptr) {
        g_setToolkitGl = setenv("GDK_GL", "disable", 0) == 0;
    }
    // The GL dispatcher finds no driver in an empty list when the web context probes for one here:
    // pages still come through, in shared memory. Whoever chose drivers themselves keeps their choice.
    if (std::getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr &&
        std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr) {
        g_setEglVendors = setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0) == 0;
    }
    // The web engine is loaded, and asks the dispatcher for a display, long after these variables
    // were taken back. The dispatcher reads its list of drivers once, at its first use: used now,
    // with the list empty, it keeps finding none for the life of the process.
    if (g_setEglVendors) {
        if (void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
            using GetDisplay = void* (*)(void*);
            if (auto getDisplay = reinterpret_cast<GetDisplay>(dlsym(egl, "eglGetDisplay"))) {
                getDisplay(nullptr);  // the default display: none, as no driver is listed
            }
        }
    }
}

GtkShell::GtkShell(GtkApplication* application, ShellConfig config)
    : m_application(application), m_config(std::move(config)), m_mainThread(std::this_thread::get_id()) {
    m_views = std::make_unique<Pages>(
        Pages::Options{m_config.version, m_config.serviceOrigin, m_config.devOrigin, m_config.automation,
                       m_config.pageGraceSeconds},
        m_windows, [this](ShellWindow& window, const std::string& json) { onMessage(window, json); },
        [](const std::string& why) {
            // Said once, plainly; the tray item and the tracking behind it go on.
            showMessageBox(nullptr,
                           {{"title", "Kelvora cannot show its windows"},
                            {"kind", "error"},
                            {"message", "Kelvora's windows cannot be shown: " + why +
                                            ".\n\nTracking from the tray menu goes on. Installing Kelvora "
                                            "again should bring the windows back."}},
                           [](bool, const nlohmann::ordered_json&) {});
        });
    // A WebDriver session reaches the app through the web context's automation: it must exist
    // before the driver connects. Otherwise the web engine is loaded when a window first needs a page.
    if (m_config.automation) {
        m_views->loadEngine();
    }
    // The web engine's processes start later, from this environment, and need the GL driver; so do
    // the programs the app opens. Only GLib's own threads run yet, and none of them reads these.
    if (g_setToolkitGl) {
        unsetenv("GDK_GL");
    }
    if (g_setEglVendors) {
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    m_placements = std::make_unique<WindowPlacements>(m_config.placementFile);
}

GtkShell::~GtkShell() {
    if (m_trayOpenedSource != 0) {
        g_source_remove(m_trayOpenedSource);
    }
    m_placements.reset();
    removeTray();
}

void GtkShell::closeRequested(ShellWindow& view) {
    // Closing a window hides it; the app lives on in its tray item. Without a tray host nothing
    // would bring the main window back, so it is minimised instead, and its page says once that the
    // app keeps running.
    if (view.settings.label == "main" && !trayHostPresent()) {
        gtk_window_iconify(view.window);
        log::console("Shell: no tray host on the session bus: the main window is minimised, not hidden");
        if (!m_toldKeepsRunning) {
            m_toldKeepsRunning = true;
            emit("keeps-running", nullptr);
        }
        return;
    }
    if (!applyWindowAction(view, ports::WindowAction::Hide)) {
        log::error("Shell: window \"" + view.settings.label + "\" could not be hidden");
    }
}

bool GtkShell::trayHostPresent() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

void GtkShell::setCommandHandler(CommandHandler handler) {
    m_commands = std::move(handler);
}

void GtkShell::setTrayHandler(std::function<void(const std::string& id)> handler) {
    m_trayHandler = std::move(handler);
}

void GtkShell::setRestartHandler(std::function<void(const std::vector<std::string>& args)> handler) {
    m_restartHandler = std::move(handler);
}

void GtkShell::start(const std::vector<WindowSettings>& windows) {
    // The tray item first: it is on the bus while the windows are made.
    m_tray = std::make_unique<TrayItem>(m_config.trayId, m_config.trayTitle, m_config.fallbackIconName,
                                        [this](const std::string& id) {
                                            if (m_trayHandler) {
                                                m_trayHandler(id);
                                            }
                                        });
    // Told a moment later: the panel first gets its answer and the menu's layout, and what the handler
    // starts (perhaps loading the web engine) does not hold the menu back.
    m_tray->setOpenedHandler([this] {
        if (m_trayOpened && m_trayOpenedSource == 0) {
            m_trayOpenedSource = g_timeout_add(100, &GtkShell::trayOpened, this);
        }
    });
    {
        std::lock_guard lock(m_labelsMutex);
        for (const auto& settings : windows) {
            m_labels.push_back(settings.label);
        }
    }
    for (const auto& settings : windows) {
        createWindow(settings);
    }
}

void GtkShell::showStartWindows() {
    const bool shownAtStart = std::any_of(m_windows.begin(), m_windows.end(),
                                          [](const auto& window) { return window->settings.visibleAtStart; });
    if (!shownAtStart || m_config.automation || !m_tray) {
        // Started in the background the web engine waits until a window is shown; under automation
        // it was loaded with the shell.
        showWindowsAtStart();
        return;
    }
    // The web engine's libraries load on a thread of their own, and the page is made (on this
    // thread, a costly step) once they are in and a panel has read the tray item's menu, so that
    // the panel's first reading is answered at once. The loading starts only now, with the core and
    // the tray item up: while it holds the dynamic loader's lock, any thread that starts a thread or
    // loads a library waits for it to end.
    m_startSteps = 2;
    m_views->preloadEngine([this] { startStepDone(); });
    if (!m_views->preloading()) {
        startStepDone();  // nothing to load (the engine is there, or cannot be had)
    }
    m_tray->whenMenuRead([this] { startStepDone(); }, kMenuReadBoundMs);
}

void GtkShell::startStepDone() {
    if (m_startSteps > 0 && --m_startSteps == 0) {
        showWindowsAtStart();
    }
}

void GtkShell::showWindowsAtStart() {
    for (auto& window : m_windows) {
        if (window->settings.visibleAtStart) {
            applyWindowAction(*window, ports::WindowAction::Show);
        }
    }
    m_views->releaseContextWhenIdle();
}

ShellWindow* GtkShell::findWindow(std::string_view label) {
    for (auto& window : m_windows) {
        if (window->settings.label == label) {
            return window.get();
        }
    }
    return nullptr;
}

void GtkShell::preparePage(std::string_view label) {
    if (ShellWindow* window = findWindow(label)) {
        m_views->prepare(*window);
    }
}

gboolean GtkShell::trayOpened(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->m_trayOpenedSource = 0;
    self->m_trayOpened();
    return G_SOURCE_REMOVE;
}

bool GtkShell::anyPage() const {
    return m_views->anyPage();
}

void GtkShell::setTrayOpenedHandler(std::function<void()> handler) {
    m_trayOpened = std::move(handler);
}

void GtkShell::setEventObserver(std::function<void(std::string_view event)> observer) {
    m_eventObserver = std::move(observer);
}

void GtkShell::presentMain() {
    if (ShellWindow* main = findWindow("main")) {
        applyWindowAction(*main, ports::WindowAction::Show);
        applyWindowAction(*main, ports::WindowAction::Focus);
    }
}

bool GtkShell::applyWindowAction(ShellWindow& view, ports::WindowAction action) {
    if (view.lost) {
        return false;
    }
    switch (action) {
        case ports::WindowAction::Show:
            // The page starts loading before the window is drawn; without a page (no web engine)
            // the window would be empty and is not shown. A window without its GTK window gets it.
            if (!m_views->open(view)) {
                return false;
            }
            gtk_widget_show(GTK_WIDGET(view.window));
            break;
        case ports::WindowAction::Hide:
            if (view.window != nullptr) {  // else hidden already, its GTK window let go
                gtk_widget_hide(GTK_WIDGET(view.window));
            }
            return !view.shown();
        case ports::WindowAction::Focus:
            // Presenting shows a hidden window too: never without its page.
            if (!m_views->open(view)) {
                return false;
            }
            gtk_window_present(view.window);
            break;
        case ports::WindowAction::Unminimize:
            if (view.window != nullptr) {  // a window without its GTK window is hidden, not minimised
                gtk_window_deiconify(view.window);
            }
            break;
    }
    return true;
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!bridge::deliverable(event)) {
        return;
    }
    auto deliver = [this, payload, latestOnly = bridge::latestOnly(event), name = std::string(event)] {
        m_views->broadcast(name, payload, latestOnly);
        if (m_eventObserver) {
            m_eventObserver(name);
        }
    };
    if (onMainThread()) {
        deliver();
    } else {
        runOnMain(std::move(deliver));
    }
}

void GtkShell::runOnMain(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &runMainTask, new MainTask{std::move(task)}, &deleteMainTask);
}

bool GtkShell::window(std::string_view label, ports::WindowAction action) {
    if (onMainThread()) {
        ShellWindow* view = findWindow(label);
        return view != nullptr && applyWindowAction(*view, action);
    }
    if (!hasWindow(label)) {
        return false;
    }
    // From another thread: carried out on the main thread in order; the caller does not wait.
    runOnMain([this, name = std::string(label), action] {
        if (ShellWindow* view = findWindow(name); view != nullptr && !applyWindowAction(*view, action)) {
            log::error("Shell: window \"" + name + "\" could not be changed");
        }
    });
    return true;
}

bool GtkShell::hasWindow(std::string_view label) {
    std::lock_guard lock(m_labelsMutex);
    return std::find(m_labels.begin(), m_labels.end(), label) != m_labels.end();
}

void GtkShell::setTrayMenu(const std::vector<ports::MenuItem>& items) {
    auto apply = [this, items] {
        if (m_tray) {
            m_tray->setMenu(items);
        }
    };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

void GtkShell::setTrayIcon(const std::vector<ports::RgbaImage>& sizes) {
    if (!m_tray) {
        return;
    }
    // The pixels are converted on the caller's thread; only the switch happens on the main thread.
    GVariant* pixmaps = g_variant_ref_sink(TrayItem::pixmapsOf(sizes));
    auto apply = [this, pixmaps] { m_tray->setIcon(pixmaps); };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

void GtkShell::setTrayText(const ports::TrayText& text) {
    if (!m_tray) {
        return;
    }
    auto apply = [this, text] { m_tray->setText(text); };
    if (onMainThread()) {
        apply();
    } else {
        runOnMain(std::move(apply));
    }
}

bool GtkShell::windowVisible(std::string_view label) {
    ShellWindow* view = findWindow(label);
    if (view == nullptr || view->window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(view->window))) {
        return false;
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view->window));
    return surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

bool GtkShell::windowFocused(std::string_view label) {
    ShellWindow* view = findWindow(label);
    return windowVisible(label) && gtk_window_is_active(view->window) != FALSE;
}

bool GtkShell::hasTray() {
    return m_tray != nullptr;
}

std::string GtkShell::parentWindowHandle() {
    std::lock_guard lock(m_parentMutex);
    return m_parentHandle;
}

void GtkShell::removeTray() {
    if (m_tray) {
        m_tray->withdraw();
    }
}

void GtkShell::exit(int code) {
    removeTray();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void GtkShell::restart() {
    removeTray();
    std::vector<std::string> args;
    if (!m_config.argv.empty()) {
        args.assign(m_config.argv.begin() + 1, m_config.argv.end());
    }
    if (m_restartHandler) {
        m_restartHandler(args);
    } else {
        std::fflush(stdout);
        std::fflush(stderr);
        std::string self = "/proc/self/exe";
        std::vector<char*> words{self.data()};
        for (auto& arg : args) {
            words.push_back(arg.data());
        }
        words.push_back(nullptr);
        ::execv(self.c_str(), words.data());
    }
    log::consoleError("Shell: the restart failed; ending");
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace kelvora::shell
