#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvora::shell {

/// One end of the socket between the app and its interface process: JSON messages, one a line,
/// read on the GLib main loop. A write the socket cannot take at once is queued and finished when the
/// socket drains, in order. Main thread only.
class UiLink {
public:
    using MessageHandler = std::function<void(const nlohmann::ordered_json& message)>;
    /// Takes `fd`, a connected stream socket. `onMessage` gets each well-formed message (a line that is
    /// not one is dropped, with a warning); `onClosed` runs once, when the other end has closed (or
    /// the socket failed). Either may destroy the link.
    UiLink(int fd, MessageHandler onMessage, std::function<void()> onClosed);
    /// Closes the socket; what is still queued is lost (see flush()).
    ~UiLink();
    UiLink(const UiLink&) = delete;
    UiLink& operator=(const UiLink&) = delete;

    /// Sends `message` (invalid UTF-8 in its strings is replaced). Nothing once the link is closed.
    void send(const nlohmann::ordered_json& message);
    /// Whether the other end is still there, as far as is known.
    bool open() const { return m_fd >= 0; }
    /// Writes what is queued, waiting for the socket as long as it takes (before the process ends).
    void flush();

private:
    static gboolean readable(gint fd, GIOCondition condition, gpointer data);
    static gboolean writable(gint fd, GIOCondition condition, gpointer data);
    /// Writes from the queue what the socket takes now; false when the socket failed.
    bool writeQueued();
    void closed();

    int m_fd;
    MessageHandler m_onMessage;
    std::function<void()> m_onClosed;
    unsigned m_readSource = 0;
    unsigned m_writeSource = 0;
    std::string m_in;
    std::string m_out;
    /// Cleared when the link is destroyed, so that a handler that destroyed it stops the read loop.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace kelvora::shell
