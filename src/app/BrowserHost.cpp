#include "app/BrowserHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/NativeMessaging.h"
#include "common/Log.h"

namespace kelvora::app {

BrowserHost::BrowserHost(std::string family, std::int64_t browserPid) {
    m_report.family = std::move(family);
    m_report.browserPid = browserPid;
}

bool BrowserHost::applyMessage(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // Any "type" is compared, not read as text: one of another type must not throw.
    if (!json.is_object() || json.value("type", nlohmann::json()) != "focus") {
        return false;
    }
    const auto field = [&](const char* key) {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto flag = [&](const char* key) {
        const auto found = json.find(key);
        return found != json.end() && found->is_boolean() && found->get<bool>();
    };
    m_report.focused = flag("focused");
    m_report.privateWindow = m_report.focused && flag("private");
    if (m_report.focused && !m_report.privateWindow) {
        m_report.tabTitle = field("title");
        m_report.windowTitle = field("windowTitle");
        m_report.address = field("url");
    } else {
        m_report.tabTitle.clear();
        m_report.windowTitle.clear();
        m_report.address.clear();
    }
    return true;
}

void BrowserHost::answer(platform::UniqueFd connection) const {
    // The reader is the app, which reads at once; a peer that does not read is given half a second.
    timeval limit{0, 500'000};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const std::string line = platform::encodeReport(m_report) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(connection.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

int BrowserHost::run(int input, platform::RelayListener& listener) {
    NativeMessageDecoder decoder;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{input, POLLIN, 0}, {listener.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::consoleError("Browser host: poll failed");
            return 1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            while (auto connection = listener.acceptSameUser()) {
                answer(std::move(*connection));
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t got = ::read(input, buffer, sizeof(buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            log::consoleError("Browser host: reading from the browser failed");
            return 1;
        }
        if (got == 0) {
            return decoder.partial() ? 1 : 0;
        }
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (decoder.failed()) {
            log::consoleError("Browser host: message longer than the 1 MB limit; closing");
            return 1;
        }
        while (auto message = decoder.next()) {
            if (!applyMessage(*message)) {
                log::consoleError("Browser host: ignored a message that is not a focus report");
            }
        }
    }
}

}  // namespace kelvora::app
