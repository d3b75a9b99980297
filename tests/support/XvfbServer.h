#pragma once

#include <sys/types.h>

#include <string>

namespace kelvora::test {

/// A private X server (Xvfb, 1920 x 1080 x 24, no TCP) for one test, optionally with the openbox
/// window manager, so that synthesized input and test windows never reach other tests' displays.
/// Stopped on destruction. Not copyable.
class XvfbServer {
public:
    struct Options {
        bool windowManager = false;
        std::string screen = "1920x1080x24";
    };
    XvfbServer();
    explicit XvfbServer(Options options);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// True when the server runs and accepts connections.
    bool running() const { return m_server > 0; }
    /// Its name for $DISPLAY (":N").
    const std::string& name() const { return m_name; }
    /// The server's process id.
    pid_t pid() const { return m_server; }

    /// Ends the server (and the window manager), as a crash would.
    void kill();
    /// Starts a server again on the same display number; false when it does not come up.
    bool restart();

    /// Whether Xvfb (and openbox, when asked for) are installed.
    static bool available(bool windowManager = false);

private:
    bool launch(const std::string& displayArg);

    Options m_options;
    std::string m_name;
    pid_t m_server = -1;
    pid_t m_windowManager = -1;
};

}  // namespace kelvora::test
