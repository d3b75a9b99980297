#include "platform/x11/XDisplay.h"

#include <cstdlib>
#include <set>

namespace kelvora::platform::x11 {
namespace {

std::recursive_mutex g_connectionsMutex;

// The connections opened here. Xlib's I/O error handler is process-wide and by default ends the
// process; ours lets these connections break quietly and leaves every other connection (a GUI
// toolkit's) to the handler that was installed before.
std::mutex g_ownMutex;
std::set<Display*>& ownDisplays() {
    static std::set<Display*> displays;
    return displays;
}
XIOErrorHandler g_previousIoHandler = nullptr;

int onIoError(Display* display) {
    {
        std::lock_guard lock(g_ownMutex);
        if (ownDisplays().count(display) != 0) {
            return 0;  // Xlib then calls the display's exit handler, which returns too
        }
    }
    if (g_previousIoHandler != nullptr) {
        return g_previousIoHandler(display);
    }
    std::_Exit(1);
}

void keepRunningOnIoError(Display* /*display*/, void* /*userData*/) {}

}  // namespace

std::unique_lock<std::recursive_mutex> lockConnections() {
    return std::unique_lock(g_connectionsMutex);
}

void DisplayCloser::operator()(Display* display) const noexcept {
    auto lock = lockConnections();
    XCloseDisplay(display);
    std::lock_guard own(g_ownMutex);
    ownDisplays().erase(display);
}

DisplayPtr openDisplay() {
    return openDisplay(std::string());
}

DisplayPtr openDisplay(const std::string& name) {
    auto lock = lockConnections();
    DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (display) {
        {
            std::lock_guard own(g_ownMutex);
            ownDisplays().insert(display.get());
        }
        // Installed once, after whatever handler the process had (a GUI toolkit's), which it chains to.
        static const bool installed = [] {
            g_previousIoHandler = XSetIOErrorHandler(onIoError);
            return true;
        }();
        (void)installed;
        XSetIOErrorExitHandler(display.get(), keepRunningOnIoError, nullptr);
    }
    return display;
}

}  // namespace kelvora::platform::x11
