#pragma once

#include <string_view>

#include "platform/linux/BrowserRelaySocket.h"
#include "ports/BrowserRelay.h"

namespace kelvora::app {

/// The native-messaging host the companion extension starts: it keeps the extension's latest report
/// of the focused window and hands it to whoever connects to its relay socket (the app, running as
/// the same user). Reports of private windows keep no title and no address.
class BrowserHost {
public:
    /// `family` is "chromium" or "firefox"; `browserPid` the browser process that started us.
    BrowserHost(std::string family, std::int64_t browserPid);

    /// Applies one message from the extension:
    ///   {"type":"focus","focused":true,"private":false,"title":"...","url":"...","windowTitle":"..."}
    /// ("windowTitle" optional; "focused":false when no browser window has the focus). Anything else
    /// is ignored; returns false for messages that are not understood.
    bool applyMessage(std::string_view json);

    const ports::BrowserTabReport& report() const { return m_report; }

    /// Serves until `input` (the browser's end of standard input) closes: reads framed messages from
    /// it and answers connections on `listener`. Returns the process exit status: 0 when the browser
    /// closed the channel, 1 after a malformed frame or a read error.
    int run(int input, platform::RelayListener& listener);

private:
    void answer(platform::UniqueFd connection) const;
    ports::BrowserTabReport m_report;
};

}  // namespace kelvora::app
