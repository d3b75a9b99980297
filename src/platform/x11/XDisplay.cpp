#include "platform/x11/XDisplay.h"

namespace kelvora::platform::x11 {
namespace {

std::recursive_mutex g_connectionsMutex;

void keepRunningOnIoError(Display* /*display*/, void* /*userData*/) {}

}  // namespace

std::unique_lock<std::recursive_mutex> lockConnections() {
    return std::unique_lock(g_connectionsMutex);
}

void DisplayCloser::operator()(Display* display) const noexcept {
    auto lock = lockConnections();
    XCloseDisplay(display);
}

DisplayPtr openDisplay() {
    auto lock = lockConnections();
    DisplayPtr display(XOpenDisplay(nullptr));
    if (display) {
        XSetIOErrorExitHandler(display.get(), keepRunningOnIoError, nullptr);
    }
    return display;
}

}  // namespace kelvora::platform::x11
