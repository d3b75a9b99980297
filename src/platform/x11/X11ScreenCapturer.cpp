#include "platform/x11/X11ScreenCapturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/Log.h"
#include "platform/x11/XDisplay.h"
#include "platform/x11/XErrorTrap.h"

namespace kelvora::platform {
namespace {

void onIoError(Display* /*display*/, void* userData) {
    static_cast<std::atomic<bool>*>(userData)->store(true);
}

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const noexcept { XRRFreeMonitors(monitors); }
};

struct ImageDeleter {
    void operator()(XImage* image) const noexcept { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

/// One colour channel of a pixel: where it sits and how wide it is.
struct Channel {
    int shift = 0;
    int bits = 0;
    static Channel of(unsigned long mask) {
        if (mask == 0) {
            return {};
        }
        return {std::countr_zero(mask), std::popcount(mask)};
    }
    std::uint8_t read(std::uint32_t pixel) const {
        if (bits == 0) {
            return 0;
        }
        const std::uint32_t v = (pixel >> shift) & ((1U << bits) - 1U);
        return bits >= 8 ? static_cast<std::uint8_t>(v >> (bits - 8))
                         : static_cast<std::uint8_t>(v * 255U / ((1U << bits) - 1U));
    }
};

/// The pixels of `image` as RGBA with opaque alpha.
common::Result<ports::RgbaImage> toRgba(const XImage& image) {
    if (image.bits_per_pixel != 32 && image.bits_per_pixel != 24) {
        return common::Error{"unsupported screen depth: " + std::to_string(image.bits_per_pixel) +
                             " bits per pixel"};
    }
    ports::RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4U);
    const Channel red = Channel::of(image.red_mask);
    const Channel green = Channel::of(image.green_mask);
    const Channel blue = Channel::of(image.blue_mask);
    const int bytes = image.bits_per_pixel / 8;
    const bool lsb = image.byte_order == LSBFirst;
    const bool bgrx = bytes == 4 && lsb && image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 &&
                      image.blue_mask == 0xFF;
    std::uint8_t* dst = out.pixels.data();
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image.data) +
                          static_cast<std::ptrdiff_t>(y) * image.bytes_per_line;
        if (bgrx) {
            // The common case: B, G, R, X in memory.
            for (int x = 0; x < image.width; ++x, row += 4, dst += 4) {
                dst[0] = row[2];
                dst[1] = row[1];
                dst[2] = row[0];
                dst[3] = 255;
            }
            continue;
        }
        for (int x = 0; x < image.width; ++x, row += bytes, dst += 4) {
            std::uint32_t pixel = 0;
            for (int b = 0; b < bytes; ++b) {
                const int at = lsb ? b : bytes - 1 - b;
                pixel |= static_cast<std::uint32_t>(row[b]) << (8 * at);
            }
            dst[0] = red.read(pixel);
            dst[1] = green.read(pixel);
            dst[2] = blue.read(pixel);
            dst[3] = 255;
        }
    }
    return out;
}

}  // namespace

class X11ScreenCapturer::Impl {
public:
    Impl(std::string name, bool sharedMemory) : m_name(std::move(name)), m_shmWanted(sharedMemory) {}
    ~Impl() { disconnect(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() {
        if (auto connected = connect(); !connected) {
            return connected.error();
        }
        Display* d = m_display.get();
        const Window root = DefaultRootWindow(d);
        std::vector<ports::MonitorInfo> list;
        if (m_randr) {
            int count = 0;
            std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> found(XRRGetMonitors(d, root, True, &count));
            for (int i = 0; found && i < count; ++i) {
                const XRRMonitorInfo& m = found.get()[i];
                ports::MonitorInfo info;
                if (char* name = m.name != 0 ? XGetAtomName(d, m.name) : nullptr) {
                    info.name = name;
                    XFree(name);
                }
                info.x = m.x;
                info.y = m.y;
                info.width = m.width;
                info.height = m.height;
                info.primary = m.primary != 0;
                if (info.width > 0 && info.height > 0) {
                    list.push_back(std::move(info));
                }
            }
            std::stable_partition(list.begin(), list.end(),
                                  [](const ports::MonitorInfo& m) { return m.primary; });
        }
        if (list.empty()) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(d, root, &attributes)) {
                return lost();
            }
            list.push_back({"screen", 0, 0, attributes.width, attributes.height, true});
        }
        if (m_broken) {
            return lost();
        }
        return list;
    }

    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) {
        if (auto connected = connect(); !connected) {
            return connected.error();
        }
        Display* d = m_display.get();
        const Window root = DefaultRootWindow(d);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, root, &attributes)) {
            return lost();
        }
        // Only the part of the monitor that lies on the root window can be read.
        const int x = std::clamp(monitor.x, 0, attributes.width);
        const int y = std::clamp(monitor.y, 0, attributes.height);
        const int width = std::min(monitor.x + monitor.width, attributes.width) - x;
        const int height = std::min(monitor.y + monitor.height, attributes.height) - y;
        if (width <= 0 || height <= 0) {
            return common::Error{"the monitor lies outside the screen"};
        }
        m_usedShm = false;
        if (m_shmUsable) {
            if (auto image = captureShared(x, y, width, height, attributes)) {
                m_usedShm = true;
                return image;
            }
            if (m_broken) {
                return lost();
            }
        }
        ImagePtr image;
        {
            x11::XErrorTrap trap(d);
            image.reset(XGetImage(d, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap));
            if (trap.caught()) {
                image.reset();
            }
        }
        if (m_broken) {
            return lost();
        }
        if (!image) {
            return common::Error{"the X server refused to give the screen's pixels"};
        }
        return toRgba(*image);
    }

    bool usedShm() const { return m_usedShm; }

private:
    common::Result<void> connect() {
        if (m_display && !m_broken) {
            return common::success();
        }
        disconnect();
        auto lock = x11::lockConnections();
        m_display = x11::openDisplay(m_name);
        if (!m_display) {
            return common::Error{"cannot connect to the X server"};
        }
        m_broken = false;
        XSetIOErrorExitHandler(m_display.get(), onIoError, &m_broken);
        int eventBase = 0;
        int errorBase = 0;
        m_randr = XRRQueryExtension(m_display.get(), &eventBase, &errorBase) != 0;
        if (m_randr) {
            int major = 0;
            int minor = 0;
            m_randr = XRRQueryVersion(m_display.get(), &major, &minor) != 0 && (major > 1 || minor >= 5);
        }
        m_shmUsable = m_shmWanted && XShmQueryExtension(m_display.get()) != 0;
        return common::success();
    }

    common::Error lost() {
        disconnect();
        return common::Error{"lost the connection to the X server"};
    }

    void disconnect() {
        releaseSegment();
        m_display.reset();
    }

    void releaseSegment() {
        if (m_image != nullptr) {
            if (m_display && !m_broken) {
                XShmDetach(m_display.get(), &m_segment);
                XSync(m_display.get(), False);
            }
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        if (m_segment.shmaddr != nullptr) {
            shmdt(m_segment.shmaddr);
            m_segment = {};
        }
    }

    /// A shared image of exactly this size, reusing the segment when the size is unchanged.
    bool prepareSegment(int width, int height, const XWindowAttributes& attributes) {
        if (m_image != nullptr && m_image->width == width && m_image->height == height) {
            return true;
        }
        releaseSegment();
        Display* d = m_display.get();
        m_segment = {};
        m_image =
            XShmCreateImage(d, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                            &m_segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (m_image == nullptr) {
            return false;
        }
        const auto size =
            static_cast<std::size_t>(m_image->bytes_per_line) * static_cast<std::size_t>(height);
        m_segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (m_segment.shmid < 0) {
            XDestroyImage(m_image);
            m_image = nullptr;
            return false;
        }
        void* address = shmat(m_segment.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(m_segment.shmid, IPC_RMID, nullptr);
            XDestroyImage(m_image);
            m_image = nullptr;
            m_segment = {};
            return false;
        }
        m_segment.shmaddr = static_cast<char*>(address);
        m_image->data = m_segment.shmaddr;
        m_segment.readOnly = False;
        bool attached = false;
        {
            x11::XErrorTrap trap(d);
            attached = XShmAttach(d, &m_segment) != 0;
            attached = !trap.caught() && attached;
        }
        // Both sides hold it now (or never will): it goes away with the last of them.
        shmctl(m_segment.shmid, IPC_RMID, nullptr);
        if (!attached) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
            shmdt(m_segment.shmaddr);
            m_segment = {};
            return false;
        }
        return true;
    }

    common::Result<ports::RgbaImage> captureShared(int x, int y, int width, int height,
                                                   const XWindowAttributes& attributes) {
        if (!prepareSegment(width, height, attributes)) {
            if (!m_broken) {
                log::consoleError("Monitor: shared memory capture refused; reading the screen without it");
                m_shmUsable = false;
            }
            return common::Error{"shared memory refused"};
        }
        bool read = false;
        {
            x11::XErrorTrap trap(m_display.get());
            read = XShmGetImage(m_display.get(), DefaultRootWindow(m_display.get()), m_image, x, y,
                                AllPlanes) != 0;
            read = !trap.caught() && read;
        }
        if (!read) {
            releaseSegment();
            if (!m_broken) {
                m_shmUsable = false;
            }
            return common::Error{"shared memory capture failed"};
        }
        return toRgba(*m_image);
    }

    std::string m_name;
    bool m_shmWanted;
    x11::DisplayPtr m_display;
    std::atomic<bool> m_broken{false};
    bool m_randr = false;
    bool m_shmUsable = false;
    bool m_usedShm = false;
    XShmSegmentInfo m_segment{};
    XImage* m_image = nullptr;
};

X11ScreenCapturer::X11ScreenCapturer(std::string display, bool sharedMemory)
    : m_impl(std::make_unique<Impl>(std::move(display), sharedMemory)) {}

X11ScreenCapturer::~X11ScreenCapturer() = default;

common::Result<std::vector<ports::MonitorInfo>> X11ScreenCapturer::monitors() {
    return m_impl->monitors();
}

common::Result<ports::RgbaImage> X11ScreenCapturer::capture(const ports::MonitorInfo& monitor) {
    return m_impl->capture(monitor);
}

bool X11ScreenCapturer::usedSharedMemory() const {
    return m_impl->usedShm();
}

}  // namespace kelvora::platform
