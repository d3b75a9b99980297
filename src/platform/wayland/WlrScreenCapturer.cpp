#include "platform/wayland/WlrScreenCapturer.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/wayland/WaylandClient.h"
#include "platform/wayland/WaylandOutputs.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;

/// What the compositor said about one frame.
struct Frame {
    bool shm = false;
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool buffersListed = false;
    std::uint32_t flags = 0;
    bool ready = false;
    bool failed = false;
};

void frameBuffer(void* data, zwlr_screencopy_frame_v1* /*f*/, uint32_t format, uint32_t width,
                 uint32_t height, uint32_t stride) {
    auto* frame = static_cast<Frame*>(data);
    frame->shm = true;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->stride = stride;
}
void frameFlags(void* data, zwlr_screencopy_frame_v1* /*f*/, uint32_t flags) {
    static_cast<Frame*>(data)->flags = flags;
}
void frameReady(void* data, zwlr_screencopy_frame_v1* /*f*/, uint32_t /*hi*/, uint32_t /*lo*/,
                uint32_t /*ns*/) {
    static_cast<Frame*>(data)->ready = true;
}
void frameFailed(void* data, zwlr_screencopy_frame_v1* /*f*/) {
    static_cast<Frame*>(data)->failed = true;
}
void frameDamage(void* /*data*/, zwlr_screencopy_frame_v1* /*f*/, uint32_t /*x*/, uint32_t /*y*/,
                 uint32_t /*w*/, uint32_t /*h*/) {}
void frameDmabuf(void* /*data*/, zwlr_screencopy_frame_v1* /*f*/, uint32_t /*format*/, uint32_t /*w*/,
                 uint32_t /*h*/) {}
void frameBufferDone(void* data, zwlr_screencopy_frame_v1* /*f*/) {
    static_cast<Frame*>(data)->buffersListed = true;
}

const zwlr_screencopy_frame_v1_listener kFrameListener{frameBuffer, frameFlags,  frameReady,     frameFailed,
                                                       frameDamage, frameDmabuf, frameBufferDone};

/// A shared-memory file mapped into this process, unmapped and closed with its owner.
class SharedBuffer {
public:
    static std::optional<SharedBuffer> make(std::size_t size) {
        const int fd = memfd_create("kelvora-screencopy", MFD_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            return std::nullopt;
        }
        return SharedBuffer(fd, static_cast<std::uint8_t*>(data), size);
    }
    SharedBuffer(SharedBuffer&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)),
          m_data(std::exchange(other.m_data, nullptr)),
          m_size(std::exchange(other.m_size, 0)) {}
    SharedBuffer& operator=(SharedBuffer&&) = delete;
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer() {
        if (m_data != nullptr) {
            munmap(m_data, m_size);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }
    const std::uint8_t* data() const { return m_data; }

private:
    SharedBuffer(int fd, std::uint8_t* data, std::size_t size) : m_fd(fd), m_data(data), m_size(size) {}
    int m_fd;
    std::uint8_t* m_data;
    std::size_t m_size;
};

/// Converts a frame of a 32-bit wl_shm format to upright RGBA with opaque alpha.
common::Result<ports::RgbaImage> toRgba(const Frame& frame, const std::uint8_t* data) {
    // Little-endian byte order: [A|X]RGB8888 is B, G, R, X in memory; [A|X]BGR8888 is R, G, B, X.
    bool bgr = false;
    switch (frame.format) {
        case WL_SHM_FORMAT_ARGB8888:
        case WL_SHM_FORMAT_XRGB8888:
            bgr = true;
            break;
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_XBGR8888:
            break;
        default:
            return common::Error{
                "the compositor offers the screen in a pixel format this program cannot read (" +
                std::to_string(frame.format) + ")"};
    }
    ports::RgbaImage image;
    image.width = static_cast<int>(frame.width);
    image.height = static_cast<int>(frame.height);
    image.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    const bool flip = (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    for (std::uint32_t row = 0; row < frame.height; ++row) {
        const std::uint8_t* in =
            data + static_cast<std::size_t>(flip ? frame.height - 1 - row : row) * frame.stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(row) * frame.width * 4;
        for (std::uint32_t col = 0; col < frame.width; ++col, in += 4, out += 4) {
            out[0] = bgr ? in[2] : in[0];
            out[1] = in[1];
            out[2] = bgr ? in[0] : in[2];
            out[3] = 0xff;
        }
    }
    return image;
}

}  // namespace

class WlrScreenCapturer::Impl {
public:
    Impl(std::string display, std::chrono::milliseconds timeout)
        : m_display(std::move(display)), m_timeout(timeout) {}
    ~Impl() { reset(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() {
        if (auto ready = ensure(); !ready) {
            return ready.error();
        }
        if (!m_connection->sync(deadline())) {
            reset();
            return common::Error{"the Wayland compositor did not answer"};
        }
        if (m_outputs->empty()) {
            return common::Error{"the Wayland compositor has no output"};
        }
        return m_outputs->monitors();
    }

    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) {
        if (auto ready = ensure(); !ready) {
            return ready.error();
        }
        wl_output* output = m_outputs->find(monitor.name);
        if (output == nullptr) {
            return common::Error{"the output " + monitor.name + " is gone"};
        }
        auto image = copy(output);
        if (m_connection->broken()) {
            reset();
        }
        return image;
    }

private:
    Clock::time_point deadline() const { return Clock::now() + m_timeout; }

    common::Result<void> ensure() {
        if (m_connection && !m_connection->broken()) {
            return common::success();
        }
        reset();
        auto connection = wayland::Connection::open(m_display, m_timeout);
        if (!connection) {
            return connection.error();
        }
        m_connection = std::move(*connection);
        const wayland::Global* manager = m_connection->find(zwlr_screencopy_manager_v1_interface.name);
        const wayland::Global* shm = m_connection->find(wl_shm_interface.name);
        if (manager == nullptr || shm == nullptr) {
            reset();
            return common::Error{
                "the Wayland compositor offers no screen copies (zwlr_screencopy_manager_v1)"};
        }
        m_manager = static_cast<zwlr_screencopy_manager_v1*>(
            m_connection->bind(*manager, &zwlr_screencopy_manager_v1_interface, 3));
        m_managerVersion = std::min(manager->version, 3U);
        m_shm = static_cast<wl_shm*>(m_connection->bind(*shm, &wl_shm_interface, 1));
        m_outputs = std::make_unique<wayland::OutputList>(*m_connection);
        if (!m_connection->sync(deadline())) {
            reset();
            return common::Error{"the Wayland compositor did not answer"};
        }
        return common::success();
    }

    common::Result<ports::RgbaImage> copy(wl_output* output) {
        Frame frame;
        zwlr_screencopy_frame_v1* proxy = zwlr_screencopy_manager_v1_capture_output(m_manager, 0, output);
        zwlr_screencopy_frame_v1_add_listener(proxy, &kFrameListener, &frame);
        const auto destroyFrame = [&] { zwlr_screencopy_frame_v1_destroy(proxy); };
        const bool listed = m_connection->dispatchUntil(
            [&] { return frame.failed || frame.buffersListed || (m_managerVersion < 3 && frame.shm); },
            deadline());
        if (!listed || frame.failed || !frame.shm) {
            destroyFrame();
            return common::Error{frame.failed ? "the compositor refused to copy the screen"
                                 : !frame.shm ? "the compositor offers no shared-memory screen copies"
                                              : "the Wayland compositor did not answer"};
        }
        if (frame.width == 0 || frame.height == 0 || frame.stride < frame.width * 4) {
            destroyFrame();
            return common::Error{"the compositor described an empty or malformed frame"};
        }
        const std::size_t size = static_cast<std::size_t>(frame.stride) * frame.height;
        auto shared = SharedBuffer::make(size);
        if (!shared) {
            destroyFrame();
            return common::Error{"cannot make a shared-memory buffer for the screenshot"};
        }
        wl_shm_pool* pool = wl_shm_create_pool(m_shm, shared->fd(), static_cast<int32_t>(size));
        wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(frame.width),
                                                      static_cast<int32_t>(frame.height),
                                                      static_cast<int32_t>(frame.stride), frame.format);
        wl_shm_pool_destroy(pool);
        zwlr_screencopy_frame_v1_copy(proxy, buffer);
        const bool copied =
            m_connection->dispatchUntil([&] { return frame.ready || frame.failed; }, deadline());
        destroyFrame();
        wl_buffer_destroy(buffer);
        if (!copied || !frame.ready) {
            return common::Error{frame.failed ? "the compositor failed to copy the screen"
                                              : "the Wayland compositor did not answer"};
        }
        return toRgba(frame, shared->data());
    }

    void reset() {
        m_outputs.reset();
        if (m_manager != nullptr) {
            zwlr_screencopy_manager_v1_destroy(m_manager);
            m_manager = nullptr;
        }
        if (m_shm != nullptr) {
            wl_shm_destroy(m_shm);
            m_shm = nullptr;
        }
        m_connection.reset();
    }

    std::string m_display;
    std::chrono::milliseconds m_timeout;
    std::unique_ptr<wayland::Connection> m_connection;
    zwlr_screencopy_manager_v1* m_manager = nullptr;
    std::uint32_t m_managerVersion = 0;
    wl_shm* m_shm = nullptr;
    std::unique_ptr<wayland::OutputList> m_outputs;
};

WlrScreenCapturer::WlrScreenCapturer(std::string display, std::chrono::milliseconds timeout)
    : m_impl(std::make_unique<Impl>(std::move(display), timeout)) {}

WlrScreenCapturer::~WlrScreenCapturer() = default;

common::Result<std::vector<ports::MonitorInfo>> WlrScreenCapturer::monitors() {
    return m_impl->monitors();
}

common::Result<ports::RgbaImage> WlrScreenCapturer::capture(const ports::MonitorInfo& monitor) {
    return m_impl->capture(monitor);
}

}  // namespace kelvora::platform
