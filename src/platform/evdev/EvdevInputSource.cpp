#include "platform/evdev/EvdevInputSource.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "platform/evdev/EvdevDecoder.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using ports::InputEvent;
using ports::InputEventType;

bool isDeviceName(std::string_view name) {
    return name.size() > 5 && name.substr(0, 5) == "event";
}

/// One descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

constexpr std::size_t kBitsPerWord = sizeof(unsigned long) * CHAR_BIT;

template <std::size_t Count>
using BitSet = std::array<unsigned long, (Count + kBitsPerWord - 1) / kBitsPerWord>;

template <std::size_t Count>
bool hasBit(const BitSet<Count>& bits, unsigned bit) {
    return bit < Count && ((bits.at(bit / kBitsPerWord) >> (bit % kBitsPerWord)) & 1UL) != 0;
}

/// What an open device file is. Files that are not input devices (tests' pipes) answer no ioctl and
/// are read as devices of unknown kind.
struct DeviceKind {
    bool counted = true;
    std::array<std::optional<evdev::AxisRange>, 2> ranges;
};

DeviceKind inspect(int fd) {
    DeviceKind kind;
    BitSet<EV_CNT> types{};
    if (::ioctl(fd, EVIOCGBIT(0, sizeof types), types.data()) < 0) {
        return kind;
    }
    const bool input =
        hasBit<EV_CNT>(types, EV_KEY) || hasBit<EV_CNT>(types, EV_REL) || hasBit<EV_CNT>(types, EV_ABS);
    BitSet<INPUT_PROP_CNT> properties{};
    const bool accelerometer = ::ioctl(fd, EVIOCGPROP(sizeof properties), properties.data()) >= 0 &&
                               hasBit<INPUT_PROP_CNT>(properties, INPUT_PROP_ACCELEROMETER);
    // Lid and power switches have no input of a person; accelerometers move with the machine.
    kind.counted = input && !accelerometer;
    if (kind.counted && hasBit<EV_CNT>(types, EV_ABS)) {
        for (const unsigned axis : {unsigned{ABS_X}, unsigned{ABS_Y}}) {
            input_absinfo info{};
            if (::ioctl(fd, EVIOCGABS(axis), &info) >= 0 && info.maximum > info.minimum) {
                kind.ranges.at(axis == ABS_X ? 0 : 1) = evdev::AxisRange{info.minimum, info.maximum};
            }
        }
    }
    return kind;
}

/// One device being read.
struct Device {
    Fd fd;
    evdev::EvdevDecoder decoder;
    /// Bytes of an event that arrived only in part (pipes may split one).
    std::vector<char> partial;
};

}  // namespace

EvdevInputSource::Access EvdevInputSource::probe(const std::filesystem::path& folder) {
    Access access;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!isDeviceName(entry.path().filename().string())) {
            continue;
        }
        ++access.devices;
        if (::access(entry.path().c_str(), R_OK) == 0) {
            ++access.readable;
        }
    }
    return access;
}

std::filesystem::path defaultInputFolder() {
    const char* folder = std::getenv("KELVORA_INPUT_DEVICES");
    return folder != nullptr && *folder != '\0' ? folder : "/dev/input";
}

EvdevInputSource::EvdevInputSource() : EvdevInputSource(Options{}) {}

EvdevInputSource::EvdevInputSource(Options options)
    : InputListener(options.wantsMotion), m_options(std::move(options)) {}

EvdevInputSource::~EvdevInputSource() {
    stop();
}

void EvdevInputSource::run() {
    const std::filesystem::path& folder = m_options.folder;
    MotionWindow motion = motionWindow(m_options.motionWindowMs);
    std::map<std::string, Device> devices;
    std::set<std::string> denied;
    Fd watcher(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool watching = false;
    std::optional<Clock::time_point> nextWatchAttempt = Clock::now();

    const auto publish = [&] {
        m_open = static_cast<int>(devices.size());
        m_denied = static_cast<int>(denied.size());
    };
    const auto openDevice = [&](const std::string& name) {
        if (!isDeviceName(name) || devices.count(name) != 0) {
            return;
        }
        const std::filesystem::path path = folder / name;
        Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            if (errno == EACCES || errno == EPERM) {
                denied.insert(name);
            }
            return;
        }
        denied.erase(name);
        const DeviceKind kind = inspect(fd.get());
        if (!kind.counted) {
            return;
        }
        devices.emplace(name, Device{std::move(fd), evdev::EvdevDecoder(kind.ranges), {}});
    };
    const auto scan = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            openDevice(entry.path().filename().string());
        }
        publish();
        m_scanned = true;
    };

    struct Sink final : evdev::EvdevDecoder::Sink {
        const EvdevInputSource* self = nullptr;
        MotionWindow* window = nullptr;
        bool motion = true;
        void onInput(InputEventType type) override { self->deliver(InputEvent{type, 0, 0}); }
        void onMotion(std::int64_t dx, std::int64_t dy, std::uint32_t timeMs) override {
            if (motion) {
                window->add(dx, dy, timeMs);
            }
        }
    };
    Sink sink;
    sink.self = this;
    sink.window = &motion;
    sink.motion = wantsMotion();

    /// Reads what `device` has; false when it is gone.
    const auto drain = [&](Device& device) {
        std::array<char, sizeof(input_event) * 64> buffer{};
        while (true) {
            const ssize_t got = ::read(device.fd.get(), buffer.data(), buffer.size());
            if (got < 0) {
                return errno == EAGAIN || errno == EINTR;
            }
            if (got == 0) {
                return false;  // the writing end of a pipe closed
            }
            device.partial.insert(device.partial.end(), buffer.data(), buffer.data() + got);
            std::size_t used = 0;
            for (; used + sizeof(input_event) <= device.partial.size(); used += sizeof(input_event)) {
                input_event event{};
                std::memcpy(&event, device.partial.data() + used, sizeof event);
                device.decoder.feed(event, sink);
            }
            device.partial.erase(device.partial.begin(), device.partial.begin() + static_cast<long>(used));
            if (static_cast<std::size_t>(got) < buffer.size()) {
                return true;
            }
        }
    };

    while (!stopping()) {
        if (!watching && nextWatchAttempt && Clock::now() >= *nextWatchAttempt) {
            watching = watcher && inotify_add_watch(watcher.get(), folder.c_str(),
                                                    IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO |
                                                        IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
            nextWatchAttempt =
                watching ? std::nullopt : std::optional(Clock::now() + m_options.folderRetryDelay);
            scan();
        }

        // While a motion window is open the devices are not read before its end: the motion of the
        // whole window is then taken in one wake-up instead of one for each report.
        // At the window's end the devices are looked at again without waiting: what the window
        // gathered is read, then its travel delivered.
        const auto& flushAt = motion.closesAt();
        const bool gathering = flushAt.has_value() && Clock::now() < *flushAt;
        std::vector<pollfd> fds{{wakeFd(), POLLIN, 0}, {watching ? watcher.get() : -1, POLLIN, 0}};
        std::vector<std::string> polled;
        for (const auto& [name, device] : devices) {
            fds.push_back({gathering ? -1 : device.fd.get(), POLLIN, 0});
            polled.push_back(name);
        }
        PollTimeout timeout(Clock::now());
        if (flushAt) {
            timeout.until(*flushAt);
        }
        if (!watching && nextWatchAttempt) {
            timeout.until(*nextWatchAttempt);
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
        sink.motion = wantsMotion();

        if ((fds[1].revents & POLLIN) != 0) {
            alignas(inotify_event) std::array<char, 4096> changes{};
            ssize_t got = 0;
            while ((got = ::read(watcher.get(), changes.data(), changes.size())) > 0) {
                for (ssize_t at = 0; at < got;) {
                    inotify_event change{};
                    std::memcpy(&change, changes.data() + at, sizeof change);
                    const std::string name =
                        change.len > 0 ? std::string(changes.data() + at + sizeof change) : std::string();
                    at += static_cast<ssize_t>(sizeof change + change.len);
                    if ((change.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                        devices.clear();
                        denied.clear();
                        watching = false;
                        nextWatchAttempt = Clock::now() + m_options.folderRetryDelay;
                    } else if ((change.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                        devices.erase(name);
                        denied.erase(name);
                    } else if ((change.mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) != 0) {
                        openDevice(name);
                    }
                }
            }
            publish();
        }

        for (std::size_t i = 2; i < fds.size(); ++i) {
            auto found = devices.find(polled[i - 2]);
            if (found == devices.end() || gathering) {
                continue;
            }
            const short events = fds[i].revents;
            if (events == 0) {
                continue;
            }
            const bool gone = (events & (POLLERR | POLLNVAL)) != 0;
            if (gone || !drain(found->second)) {
                devices.erase(found);
                publish();
            }
        }
        motion.flushIfDue();
    }
    m_open = 0;
}

}  // namespace kelvora::platform
