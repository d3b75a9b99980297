#include "platform/kde/KWinScreenCapturer.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/wayland/WaylandClient.h"
#include "platform/wayland/WaylandOutputs.h"

namespace kelvora::platform {
namespace kwin {

common::Result<ports::RgbaImage> toRgba(const RawFrame& frame, const std::uint8_t* data, std::size_t size) {
    // Qt's QImage::Format values. RGB32 and ARGB32 are 0xAARRGGBB words in the machine's byte order
    // (B, G, R, A in memory here, little-endian); the *8888 ones are R, G, B, A bytes.
    constexpr std::uint32_t kRgb32 = 4;
    constexpr std::uint32_t kArgb32 = 5;
    constexpr std::uint32_t kArgb32Premultiplied = 6;
    constexpr std::uint32_t kRgbx8888 = 16;
    constexpr std::uint32_t kRgba8888 = 17;
    constexpr std::uint32_t kRgba8888Premultiplied = 18;
    bool bgr = false;
    switch (frame.format) {
        case kRgb32:
        case kArgb32:
        case kArgb32Premultiplied:
            bgr = true;
            break;
        case kRgbx8888:
        case kRgba8888:
        case kRgba8888Premultiplied:
            break;
        default:
            return common::Error{"KWin sent the screen in a pixel format this program cannot read (" +
                                 std::to_string(frame.format) + ")"};
    }
    if (frame.width == 0 || frame.height == 0 || frame.width > 1U << 15 || frame.height > 1U << 15 ||
        frame.stride < frame.width * 4 || size < static_cast<std::size_t>(frame.stride) * frame.height) {
        return common::Error{"KWin described an empty or malformed frame"};
    }
    ports::RgbaImage image;
    image.width = static_cast<int>(frame.width);
    image.height = static_cast<int>(frame.height);
    image.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    for (std::uint32_t row = 0; row < frame.height; ++row) {
        const std::uint8_t* in = data + static_cast<std::size_t>(row) * frame.stride;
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

}  // namespace kwin

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.kde.KWin";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kInterface = "org.kde.KWin.ScreenShot2";

/// This program's executable, as KWin sees it (/proc/PID/exe).
std::string ownExecutable() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "this program";
}

/// Why KWin refused a call, in words for the permission's reason.
std::string callError(GError* error, const std::string& screen) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    if (name == "org.kde.KWin.ScreenShot2.Error.NoAuthorized") {
        return "KWin lets only programs whose desktop entry lists org.kde.KWin.ScreenShot2 take "
               "screenshots, and no installed desktop entry does so for " +
               ownExecutable() +
               ": reinstall Kelvora (its package, or install.sh of the bundle), which writes that entry";
    }
    if (name == "org.kde.KWin.ScreenShot2.Error.InvalidScreen") {
        return "KWin has no screen named " + screen;
    }
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return "KWin is not on the session bus";
    }
    if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface") {
        return "KWin offers no org.kde.KWin.ScreenShot2 (its screenshot effect is not loaded)";
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return "KWin did not answer in time";
    }
    return std::string("KWin did not take the screenshot (") + error->message + ")";
}

std::uint32_t resultNumber(GVariant* results, const char* key) {
    guint32 value = 0;
    if (!g_variant_lookup(results, key, "u", &value)) {
        return 0;
    }
    return value;
}

/// Reads `size` bytes from `fd` (non-blocking) before `deadline`, or up to end of file.
std::string readPipe(int fd, std::vector<std::uint8_t>& into, std::size_t size, Clock::time_point deadline) {
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into.data() + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            return "KWin sent " + std::to_string(got) + " of " + std::to_string(size) +
                   " bytes of the screenshot";
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return "cannot read the screenshot from KWin";
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return "KWin did not send the screenshot in time";
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
    return {};
}

}  // namespace

class KWinScreenCapturer::Impl {
public:
    Impl(std::string display, std::chrono::milliseconds timeout)
        : m_display(std::move(display)), m_timeout(timeout) {}
    ~Impl() {
        reset();
        if (m_bus != nullptr) {
            g_object_unref(m_bus);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    common::Result<std::vector<ports::MonitorInfo>> monitors() {
        if (m_connection && m_connection->broken()) {
            reset();
        }
        if (!m_connection) {
            auto connection = wayland::Connection::open(m_display, m_timeout);
            if (!connection) {
                return connection.error();
            }
            m_connection = std::move(*connection);
            m_outputs = std::make_unique<wayland::OutputList>(*m_connection);
        }
        if (!m_connection->sync(Clock::now() + m_timeout)) {
            reset();
            return common::Error{"the Wayland compositor did not answer"};
        }
        if (m_outputs->empty()) {
            return common::Error{"the Wayland compositor has no output"};
        }
        return m_outputs->monitors();
    }

    common::Result<ports::RgbaImage> capture(const ports::MonitorInfo& monitor) {
        const auto deadline = Clock::now() + m_timeout;
        if (m_bus == nullptr) {
            GError* error = nullptr;
            m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (m_bus == nullptr) {
                std::string why = std::string("no session bus (") + error->message + ")";
                g_error_free(error);
                return common::Error{why};
            }
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return common::Error{"cannot make a pipe for the screenshot"};
        }
        const int readEnd = fds[0];
        // A larger pipe: fewer wake-ups while a frame of megabytes streams through it.
        ::fcntl(readEnd, F_SETPIPE_SZ, 1 << 20);
        GUnixFDList* fdList = g_unix_fd_list_new();
        // The list holds its own copy of the write end; ours is closed at once, and the list's goes
        // with the list right after the call, so the read end sees the end of the data when KWin
        // closes its copy.
        const gint index = g_unix_fd_list_append(fdList, fds[1], nullptr);
        ::close(fds[1]);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
        GError* error = nullptr;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_timeout).count();
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            m_bus, kService, kPath, kInterface, "CaptureScreen",
            g_variant_new("(sa{sv}h)", monitor.name.c_str(), &options, index), G_VARIANT_TYPE("(a{sv})"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(ms), fdList, nullptr, nullptr, &error);
        g_object_unref(fdList);
        if (reply == nullptr) {
            ::close(readEnd);
            std::string why = callError(error, monitor.name);
            g_error_free(error);
            return common::Error{why};
        }
        GVariant* results = g_variant_get_child_value(reply, 0);
        kwin::RawFrame frame;
        frame.width = resultNumber(results, "width");
        frame.height = resultNumber(results, "height");
        frame.stride = resultNumber(results, "stride");
        frame.format = resultNumber(results, "format");
        const gchar* type = nullptr;
        const bool raw = !g_variant_lookup(results, "type", "&s", &type) || std::string(type) == "raw";
        g_variant_unref(results);
        g_variant_unref(reply);
        if (!raw || frame.stride == 0 || frame.height == 0 || frame.stride > 1U << 17 ||
            frame.height > 1U << 15) {
            ::close(readEnd);
            return common::Error{"KWin described an empty or malformed frame"};
        }
        const std::string failed =
            readPipe(readEnd, m_buffer, static_cast<std::size_t>(frame.stride) * frame.height, deadline);
        ::close(readEnd);
        if (!failed.empty()) {
            return common::Error{failed};
        }
        return kwin::toRgba(frame, m_buffer.data(), m_buffer.size());
    }

private:
    void reset() {
        m_outputs.reset();
        m_connection.reset();
    }

    std::string m_display;
    std::chrono::milliseconds m_timeout;
    GDBusConnection* m_bus = nullptr;
    std::unique_ptr<wayland::Connection> m_connection;
    std::unique_ptr<wayland::OutputList> m_outputs;
    std::vector<std::uint8_t> m_buffer;
};

KWinScreenCapturer::KWinScreenCapturer(std::string display, std::chrono::milliseconds timeout)
    : m_impl(std::make_unique<Impl>(std::move(display), timeout)) {}

KWinScreenCapturer::~KWinScreenCapturer() = default;

common::Result<std::vector<ports::MonitorInfo>> KWinScreenCapturer::monitors() {
    return m_impl->monitors();
}

common::Result<ports::RgbaImage> KWinScreenCapturer::capture(const ports::MonitorInfo& monitor) {
    return m_impl->capture(monitor);
}

}  // namespace kelvora::platform
