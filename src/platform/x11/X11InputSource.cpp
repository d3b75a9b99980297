#include "platform/x11/X11InputSource.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using ports::InputEvent;
using ports::InputEventType;

using EventMask = std::array<unsigned char, XIMaskLen(XI_LASTEVENT)>;

void setBit(EventMask& mask, int event) {
    const auto bit = static_cast<std::size_t>(event);
    mask.at(bit / 8) = static_cast<unsigned char>(mask.at(bit / 8) | (1U << (bit % 8)));
}

bool maskHas(const unsigned char* mask, int length, int bit) {
    return bit / 8 < length && (mask[bit / 8] & (1 << (bit % 8))) != 0;
}

void onIoError(Display* /*display*/, void* userData) {
    static_cast<std::atomic<bool>*>(userData)->store(true);
}

std::int64_t toPixels(double value) {
    constexpr double kLimit = 1e12;
    return static_cast<std::int64_t>(std::llround(std::clamp(value, -kLimit, kLimit)));
}

/// What the listener knows about one physical (slave) pointer device.
struct PointerDevice {
    /// XTest's pointer: its raw values are positions for absolute synthesized motion and deltas for
    /// relative motion, with nothing in the event to tell which. Its travel is read from the pointer.
    bool synthetic = false;
    bool absolute = false;
    std::array<double, 2> min{};
    std::array<double, 2> max{};
    std::array<std::optional<double>, 2> last;
};

enum class KeyKind : std::int8_t { Unknown, Modifier, Plain };

/// One connection to the X server and what the listener keeps for it.
class Session {
public:
    Session(x11::DisplayPtr display, int opcode, std::atomic<bool>* broken)
        : m_display(std::move(display)), m_opcode(opcode), m_broken(broken) {}

    Display* display() const { return m_display.get(); }
    int fd() const { return ConnectionNumber(m_display.get()); }
    bool broken() const { return m_broken->load(); }

    /// Selects the raw events on the root window, with or without motion. False when refused.
    bool select(bool motion, bool checked) {
        EventMask masters{};
        setBit(masters, XI_RawKeyPress);
        setBit(masters, XI_RawButtonPress);
        if (motion) {
            setBit(masters, XI_RawMotion);
        }
        EventMask all{};
        setBit(all, XI_HierarchyChanged);
        setBit(all, XI_DeviceChanged);
        std::array<XIEventMask, 2> masks{{
            {XIAllMasterDevices, static_cast<int>(masters.size()), masters.data()},
            {XIAllDevices, static_cast<int>(all.size()), all.data()},
        }};
        Display* d = m_display.get();
        std::optional<x11::XErrorTrap> trap;
        if (checked) {
            trap.emplace(d);
        }
        XISelectEvents(d, DefaultRootWindow(d), masks.data(), static_cast<int>(masks.size()));
        XFlush(d);
        if (motion && !m_motionSelected) {
            rememberPointer();
        }
        m_motionSelected = motion;
        return !trap || !trap->caught();
    }
    bool motionSelected() const { return m_motionSelected; }

    /// Reads every event that has arrived and hands each one on.
    template <typename Key, typename Button, typename Motion>
    void drain(Key&& onKey, Button&& onButton, Motion&& onMotion) {
        Display* d = m_display.get();
        while (!broken() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                m_keys.fill(KeyKind::Unknown);
                continue;
            }
            XGenericEventCookie* cookie = &event.xcookie;
            if (event.type != GenericEvent || cookie->extension != m_opcode || !XGetEventData(d, cookie)) {
                continue;
            }
            switch (cookie->evtype) {
                case XI_RawKeyPress:
                    onKey(isModifier(static_cast<const XIRawEvent*>(cookie->data)->detail));
                    break;
                case XI_RawButtonPress:
                    onButton(static_cast<const XIRawEvent*>(cookie->data)->detail);
                    break;
                case XI_RawMotion:
                    motion(*static_cast<const XIRawEvent*>(cookie->data), onMotion);
                    break;
                case XI_HierarchyChanged:
                case XI_DeviceChanged:
                    m_devices.clear();
                    m_clientPointer.reset();
                    m_keys.fill(KeyKind::Unknown);
                    break;
                default:
                    break;
            }
            XFreeEventData(d, cookie);
        }
        if (!m_syntheticTimes.empty() && !broken()) {
            syntheticMotion(onMotion);
        }
        m_syntheticTimes.clear();
    }

private:
    bool isModifier(int keycode) {
        if (keycode < 0 || keycode >= static_cast<int>(m_keys.size())) {
            return false;
        }
        KeyKind& kind = m_keys.at(static_cast<std::size_t>(keycode));
        if (kind == KeyKind::Unknown) {
            const KeySym keysym = XkbKeycodeToKeysym(m_display.get(), static_cast<KeyCode>(keycode), 0, 0);
            kind = IsModifierKey(keysym) ? KeyKind::Modifier : KeyKind::Plain;
        }
        return kind == KeyKind::Modifier;
    }

    template <typename Motion>
    void motion(const XIRawEvent& raw, Motion&& onMotion) {
        PointerDevice& device = deviceInfo(raw.sourceid);
        if (device.synthetic) {
            m_syntheticMaster = raw.deviceid;
            m_syntheticTimes.push_back(static_cast<std::uint32_t>(raw.time));
            return;
        }
        std::array<double, 2> delta{};
        bool moved = false;
        const double* value = raw.valuators.values;
        for (int axis = 0; axis < raw.valuators.mask_len * 8; ++axis) {
            if (!maskHas(raw.valuators.mask, raw.valuators.mask_len, axis)) {
                continue;
            }
            const double v = *value++;
            if (axis > 1) {
                continue;  // scroll wheels and pressure are not travel
            }
            const auto i = static_cast<std::size_t>(axis);
            if (!device.absolute) {
                delta.at(i) = v;
                moved = true;
                continue;
            }
            const int screen = axis == 0 ? DisplayWidth(m_display.get(), DefaultScreen(m_display.get()))
                                         : DisplayHeight(m_display.get(), DefaultScreen(m_display.get()));
            const double range = device.max.at(i) - device.min.at(i);
            const double pixel = range > 0 ? (v - device.min.at(i)) * screen / range : v;
            if (device.last.at(i)) {
                delta.at(i) = pixel - *device.last.at(i);
                moved = true;
            }
            device.last.at(i) = pixel;
        }
        if (moved) {
            onMotion(toPixels(delta[0]), toPixels(delta[1]), static_cast<std::uint32_t>(raw.time));
        }
    }

    /// Where the client pointer is now, from which synthesized motion is measured.
    void rememberPointer() {
        m_pointer.clear();
        int master = 0;
        if (!XIGetClientPointer(m_display.get(), 0, &master)) {
            return;
        }
        m_clientPointer = master;
        Window root = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        int winX = 0;
        int winY = 0;
        unsigned int mask = 0;
        if (XQueryPointer(m_display.get(), DefaultRootWindow(m_display.get()), &root, &child, &x, &y, &winX,
                          &winY, &mask)) {
            m_pointer[master] = std::pair(static_cast<double>(x), static_cast<double>(y));
        }
    }

    /// Travel of synthesized motion since the last look: the change of the pointer's position, read
    /// once per batch of events and shared out evenly over the batch's events, each at its own time.
    template <typename Motion>
    void syntheticMotion(Motion&& onMotion) {
        const int master = m_syntheticMaster;
        const auto position = pointerOf(master);
        if (!position) {
            return;
        }
        auto& last = m_pointer[master];
        if (last) {
            const std::int64_t dx = toPixels(position->first - last->first);
            const std::int64_t dy = toPixels(position->second - last->second);
            const auto n = static_cast<std::int64_t>(m_syntheticTimes.size());
            for (std::int64_t i = 0; i < n; ++i) {
                onMotion(dx * (i + 1) / n - dx * i / n, dy * (i + 1) / n - dy * i / n,
                         m_syntheticTimes[static_cast<std::size_t>(i)]);
            }
        }
        last = position;
    }

    /// The position of master pointer `master` on the root window. The client pointer (the only
    /// master on nearly every desktop) is read with the core request, which cannot fail on the root
    /// window; any other master with XIQueryPointer, which fails once the device is gone.
    std::optional<std::pair<double, double>> pointerOf(int master) {
        Display* d = m_display.get();
        Window root = 0;
        Window child = 0;
        if (!m_clientPointer) {
            int id = 0;
            m_clientPointer = XIGetClientPointer(d, 0, &id) ? id : -1;
        }
        if (master == *m_clientPointer) {
            int x = 0;
            int y = 0;
            int winX = 0;
            int winY = 0;
            unsigned int mask = 0;
            if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &winX, &winY, &mask)) {
                return std::nullopt;
            }
            return std::pair(static_cast<double>(x), static_cast<double>(y));
        }
        double x = 0;
        double y = 0;
        double winX = 0;
        double winY = 0;
        XIButtonState buttons{};
        XIModifierState modifiers{};
        XIGroupState group{};
        bool read = false;
        {
            x11::XErrorTrap trap(d);
            read = XIQueryPointer(d, master, DefaultRootWindow(d), &root, &child, &x, &y, &winX, &winY,
                                  &buttons, &modifiers, &group) != 0;
            read = !trap.caught() && read;
        }
        if (buttons.mask != nullptr) {
            XFree(buttons.mask);
        }
        if (!read) {
            return std::nullopt;
        }
        return std::pair(x, y);
    }

    PointerDevice& deviceInfo(int id) {
        auto found = m_devices.find(id);
        if (found != m_devices.end()) {
            return found->second;
        }
        PointerDevice device;
        {
            // A device may be gone by the time it is asked about.
            x11::XErrorTrap trap(m_display.get());
            int count = 0;
            XIDeviceInfo* info = XIQueryDevice(m_display.get(), id, &count);
            for (int i = 0; info != nullptr && i < count; ++i) {
                for (int c = 0; c < info[i].num_classes; ++c) {
                    if (info[i].classes[c]->type != XIValuatorClass) {
                        continue;
                    }
                    const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info[i].classes[c]);
                    if (valuator->number < 0 || valuator->number > 1) {
                        continue;
                    }
                    const auto axis = static_cast<std::size_t>(valuator->number);
                    device.absolute = valuator->mode == XIModeAbsolute;
                    device.min.at(axis) = valuator->min;
                    device.max.at(axis) = valuator->max;
                }
                const std::string name = info[i].name != nullptr ? info[i].name : "";
                device.synthetic = name.find("XTEST") != std::string::npos;
            }
            if (info != nullptr) {
                XIFreeDeviceInfo(info);
            }
            (void)trap.caught();
        }
        return m_devices.emplace(id, device).first->second;
    }

    x11::DisplayPtr m_display;
    int m_opcode;
    std::atomic<bool>* m_broken;
    bool m_motionSelected = false;
    std::array<KeyKind, 256> m_keys{};
    std::map<int, PointerDevice> m_devices;
    /// The master pointer and the event times of synthesized motion in the current batch.
    int m_syntheticMaster = 0;
    std::vector<std::uint32_t> m_syntheticTimes;
    std::map<int, std::optional<std::pair<double, double>>> m_pointer;
    /// The client pointer's device id (-1: none), asked once per device hierarchy.
    std::optional<int> m_clientPointer;
};

/// Connects to `name` and selects the raw events; empty when the server is missing or refuses.
std::optional<Session> connect(const std::string& name, bool motion, std::atomic<bool>* broken) {
    // Set-up and the first calls to the extension happen under the process-wide connection lock.
    auto lock = x11::lockConnections();
    x11::DisplayPtr display = x11::openDisplay(name);
    if (!display) {
        return std::nullopt;
    }
    broken->store(false);
    XSetIOErrorExitHandler(display.get(), onIoError, broken);
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &eventBase, &errorBase)) {
        log::consoleError("Engine: the X server has no XInput extension; input is not counted");
        return std::nullopt;
    }
    // XInput 2 events travel as generic events: a server without that extension (it can be switched
    // off) accepts the selection below and then delivers nothing.
    int geOpcode = 0;
    int geEvent = 0;
    int geError = 0;
    if (!XQueryExtension(display.get(), "Generic Event Extension", &geOpcode, &geEvent, &geError)) {
        log::consoleError(
            "Engine: the X server has no Generic Event extension to carry XInput 2 events; "
            "input is not counted");
        return std::nullopt;
    }
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2) {
        log::consoleError("Engine: the X server's XInput is older than 2.0; input is not counted");
        return std::nullopt;
    }
    // Keysyms are read through XKB: its first use on this connection belongs under the lock too.
    (void)XkbKeycodeToKeysym(display.get(), 8, 0, 0);
    Session session(std::move(display), opcode, broken);
    if (!session.select(motion, true)) {
        log::consoleError("Engine: the X server refused the raw input selection; input is not counted");
        return std::nullopt;
    }
    return session;
}

}  // namespace

X11InputSource::X11InputSource() : X11InputSource(Options{}) {}

X11InputSource::X11InputSource(Options options)
    : InputListener(options.wantsMotion), m_options(std::move(options)) {}

X11InputSource::~X11InputSource() {
    stop();
}

void X11InputSource::run() {
    std::atomic<bool> broken{false};
    std::optional<Session> session;
    std::chrono::milliseconds retryDelay = m_options.firstRetryDelay;
    std::optional<Clock::time_point> nextAttempt = Clock::now();
    MotionWindow motion = motionWindow(m_options.motionWindowMs);
    bool reportedLoss = false;

    const auto onKey = [this](bool modifier) {
        deliver(InputEvent{modifier ? InputEventType::FlagsChanged : InputEventType::KeyDown, 0, 0});
    };
    const auto onButton = [this](int button) {
        InputEventType type = InputEventType::OtherMouseDown;
        if (button == 1) {
            type = InputEventType::LeftMouseDown;
        } else if (button == 3) {
            type = InputEventType::RightMouseDown;
        } else if (button >= 4 && button <= 7) {
            type = InputEventType::Scroll;
        }
        deliver(InputEvent{type, 0, 0});
    };
    const auto onMotion = [&](std::int64_t dx, std::int64_t dy, std::uint32_t time) {
        motion.add(dx, dy, time);
    };

    while (!stopping()) {
        if (!session && nextAttempt && Clock::now() >= *nextAttempt) {
            session = connect(m_options.display, wantsMotion(), &broken);
            m_attempts.fetch_add(1);
            if (session) {
                m_receiving = true;
                m_connections.fetch_add(1);
                retryDelay = m_options.firstRetryDelay;
                nextAttempt.reset();
                if (reportedLoss) {
                    log::console("Engine: input listener connected to the X server again");
                    reportedLoss = false;
                }
            } else {
                nextAttempt = Clock::now() + retryDelay;
                retryDelay = std::min(retryDelay * 2, m_options.longestRetryDelay);
            }
        }

        // While a motion window is open nothing is read before its end: the motion of the whole
        // window is then taken in one wake-up instead of one for each event (a 1 kHz mouse would
        // otherwise wake the listener a thousand times a second). Only a stop or refresh cuts in.
        const bool gathering = motion.closesAt().has_value();
        std::array<pollfd, 2> fds{
            {{wakeFd(), POLLIN, 0}, {session && !gathering ? session->fd() : -1, POLLIN, 0}}};
        PollTimeout timeout(Clock::now());
        if (gathering) {
            timeout.until(*motion.closesAt());
        }
        if (!session && nextAttempt) {
            timeout.until(*nextAttempt);
        }
        // Events Xlib has already read from the socket would not wake poll().
        if (session && !gathering && XQLength(session->display()) > 0) {
            timeout.now();
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout.ms());
        if (ready < 0 && errno != EINTR) {
            log::consoleError("Engine: input listener cannot wait for events; it stops");
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            consumeWake();
        }
        if (stopping()) {
            break;
        }
        if (session) {
            if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                broken = true;
            }
            session->drain(onKey, onButton, onMotion);
            if (!broken.load() && session->motionSelected() != wantsMotion()) {
                session->select(!session->motionSelected(), false);
            }
            if (broken.load()) {
                session.reset();
                m_receiving = false;
                motion.drop();
                nextAttempt = Clock::now() + retryDelay;
                log::consoleError("Engine: input listener lost the X server; connecting again");
                reportedLoss = true;
                continue;
            }
        }
        motion.flushIfDue();
    }
    session.reset();
    m_receiving = false;
}

}  // namespace kelvora::platform
