#include "platform/x11/XErrorTrap.h"

#include <atomic>

namespace kelvora::platform::x11 {
namespace {

std::mutex g_trapMutex;
std::atomic<Display*> g_trappedDisplay{nullptr};
std::atomic<bool> g_caught{false};
std::atomic<XErrorHandler> g_previousHandler{nullptr};

int trapHandler(Display* display, XErrorEvent* event) {
    if (display == g_trappedDisplay.load()) {
        g_caught.store(true);
        return 0;
    }
    XErrorHandler previous = g_previousHandler.load();
    return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : m_lock(g_trapMutex), m_display(display) {
    // Errors of requests sent before the trap belong to whoever sent them.
    XSync(m_display, False);
    g_caught.store(false);
    g_trappedDisplay.store(m_display);
    m_previous = XSetErrorHandler(trapHandler);
    g_previousHandler.store(m_previous);
}

XErrorTrap::~XErrorTrap() {
    XSync(m_display, False);
    XSetErrorHandler(m_previous);
    g_trappedDisplay.store(nullptr);
    g_previousHandler.store(nullptr);
}

bool XErrorTrap::caught() {
    XSync(m_display, False);
    return g_caught.load();
}

}  // namespace kelvora::platform::x11
