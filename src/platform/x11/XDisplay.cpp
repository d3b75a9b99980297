#include "platform/x11/XDisplay.h"

namespace kelvora::platform::x11 {
namespace {

void keepRunningOnIoError(Display* /*display*/, void* /*userData*/) {}

}  // namespace

DisplayPtr openDisplay() {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (display) {
        XSetIOErrorExitHandler(display.get(), keepRunningOnIoError, nullptr);
    }
    return display;
}

}  // namespace kelvora::platform::x11
