/*
 * Carries JSON objects as newline-terminated lines over a non-blocking socket, driven by the GLib
 * main loop. The constructor installs a read watch. readable() gathers bytes in m_in, cuts out
 * complete lines, parses each and hands every object to the message handler. send() appends to
 * m_out and writes at once, adding a write watch only for what the socket did not take. closed()
 * removes both watches, closes the descriptor and runs the close callback; m_fd becomes -1, so
 * later calls return early. A shared alive flag lets readable() stop when a handler destroyed the
 * link in the middle of a batch.
 */
#include "shell/UiLink.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/Log.h"

namespace kelvora::shell {

namespace {

/// A line longer than this is not one of ours: the link is closed rather than the buffer grown on.
constexpr std::size_t kLongestLine = 64U << 20;

}  // namespace

UiLink::UiLink(int fd, MessageHandler onMessage, std::function<void()> onClosed)
    : m_fd(fd), m_onMessage(std::move(onMessage)), m_onClosed(std::move(onClosed)) {
    // Non-blocking, so that recv and send return EAGAIN instead of stalling the main loop;
    // writeQueued() and readable() rely on that.
    g_unix_set_fd_nonblocking(m_fd, TRUE, nullptr);
    // HUP and ERR are watched too, so a peer that closes or a failing socket reaches readable(),
    // where recv returns 0 or an error and closed() runs.
    m_readSource = g_unix_fd_add(m_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &UiLink::readable, this);
}

UiLink::~UiLink() {
    *m_alive = false;
    if (m_readSource != 0) {
        g_source_remove(m_readSource);
    }
    if (m_writeSource != 0) {
        g_source_remove(m_writeSource);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void UiLink::send(const nlohmann::ordered_json& message) {
    if (m_fd < 0) {
        return;
    }
    // With no indent, dump() yields a single line, so the '\n' added next is the only line end in
    // the record. The replace handler keeps dump() from throwing on invalid UTF-8.
    m_out += message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    m_out += '\n';
    // The pending write watch drains the whole of m_out, this message included, so order is kept
    // without writing here.
    if (m_writeSource != 0) {
        return;  // behind what is queued already
    }
    if (!writeQueued()) {
        // The other end is gone: the read watch sees it end and tells.
        m_out.clear();
        return;
    }
    // Bytes are left only after a partial write; the watch fires once the socket can take more.
    if (!m_out.empty()) {
        m_writeSource = g_unix_fd_add(m_fd, G_IO_OUT, &UiLink::writable, this);
    }
}

bool UiLink::writeQueued() {
    while (!m_out.empty()) {
        // MSG_NOSIGNAL makes a closed peer report EPIPE instead of raising SIGPIPE. A short write
        // is normal: the loop erases what went out and retries the rest.
        const ssize_t written = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full socket is not a failure: true is returned with bytes still in m_out. Any
            // other error means the socket failed.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_out.erase(0, static_cast<std::size_t>(written));
    }
    return true;
}

gboolean UiLink::writable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    auto* self = static_cast<UiLink*>(data);
    // m_writeSource is zeroed before closed(), so closed() does not remove the source that
    // returning G_SOURCE_REMOVE already ends.
    if (!self->writeQueued()) {
        self->m_writeSource = 0;
        self->closed();
        return G_SOURCE_REMOVE;
    }
    if (self->m_out.empty()) {
        self->m_writeSource = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Blocks the caller: it alternates between writing and polling until m_out is empty. It stops
// without closing when a write fails, and stops at once when the link is already closed.
void UiLink::flush() {
    while (m_fd >= 0 && !m_out.empty()) {
        if (!writeQueued()) {
            return;
        }
        if (!m_out.empty()) {
            pollfd wait{m_fd, POLLOUT, 0};
            // A timeout of -1 waits without limit; EINTR just goes round the loop again.
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) {
                return;
            }
        }
    }
}

gboolean UiLink::readable(gint fd, GIOCondition /*condition*/, gpointer data) {
    auto* self = static_cast<UiLink*>(data);
    // At most 64 KiB per call; if more data is waiting, the watch fires again.
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return G_SOURCE_CONTINUE;
    }
    // 0 is an orderly close by the peer; any other negative result is a socket failure.
    if (got <= 0) {
        self->m_readSource = 0;
        self->closed();
        return G_SOURCE_REMOVE;
    }
    const std::size_t scanned = self->m_in.size();  // holds no line end: it was looked through before
    self->m_in.append(buffer, static_cast<std::size_t>(got));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Searching from `scanned` skips bytes already examined. Example: m_in holds "ab" and "c\nd"
    // arrives. The search from 2 finds '\n' at 3, so the line is "abc", start becomes 4, and m_in
    // keeps "d".
    for (std::size_t end = self->m_in.find('\n', scanned); end != std::string::npos;
         end = self->m_in.find('\n', start)) {
        lines.emplace_back(self->m_in, start, end - start);
        start = end + 1;
    }
    self->m_in.erase(0, start);
    // Checked after complete lines are removed, so only a tail with no line end counts against the
    // limit.
    if (self->m_in.size() > kLongestLine) {
        log::error("Shell: the interface link got an overlong line; closing it");
        self->m_readSource = 0;
        self->closed();
        return G_SOURCE_REMOVE;
    }
    // A copy of the shared pointer, so the flag outlives the link if a handler destroys it.
    const std::shared_ptr<bool> alive = self->m_alive;
    for (const auto& line : lines) {
        // With exceptions off, bad JSON yields a discarded value instead of throwing.
        auto message = nlohmann::ordered_json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            log::warn("Shell: a malformed message on the interface link was dropped");
            continue;
        }
        self->m_onMessage(message);
        // Once the link is gone, self is not touched again.
        if (!*alive) {
            return G_SOURCE_REMOVE;  // the handler let the link go (its source with it)
        }
    }
    return G_SOURCE_CONTINUE;
}

void UiLink::closed() {
    // Makes closed() run once: every path that closes sets m_fd to -1.
    if (m_fd < 0) {
        return;
    }
    if (m_readSource != 0) {
        g_source_remove(m_readSource);
        m_readSource = 0;
    }
    if (m_writeSource != 0) {
        g_source_remove(m_writeSource);
        m_writeSource = 0;
    }
    ::close(m_fd);
    // Set before the callback, so send() and a re-entrant closed() do nothing.
    m_fd = -1;
    m_out.clear();
    if (m_onClosed) {
        // Last step: no member is used after the callback, since it may have destroyed the link.
        m_onClosed();  // may destroy this
    }
}

}  // namespace kelvora::shell
