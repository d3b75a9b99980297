#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/ShellWindow.h"
#include "shell/WebEngine.h"

namespace kelvora::shell {

/// The web side of the windows, in the web engine's module: the one web context every page shares
/// (one network process, the app scheme serving the compiled-in interface, automation under test),
/// each window's web view and the page loaded in it, reloaded after the web process ended. When a
/// page exists and how events reach it is the shell's part (Pages). Main thread only.
class WebViews final : public WebEngine {
public:
    struct Options {
        std::string version;
        std::string serviceOrigin;
        std::string devOrigin;
        bool automation = false;
    };

    /// Creates the web context (again whenever a page is needed after the last one went).
    WebViews(Options options, PageHost& host);
    ~WebViews() override;
    WebViews(const WebViews&) = delete;
    WebViews& operator=(const WebViews&) = delete;

    void open(ShellWindow& window) override;
    void close(ShellWindow& window) override;
    /// Not under automation, whose session belongs to the context.
    bool releaseContextWhenIdle() override;
    void send(ShellWindow& window, const PageCall& call) override;
    bool showsAppPage(const ShellWindow& window) const override;

    /// The web view an automation session is given: the main window's.
    WebKitWebView* automationView();

    friend struct ViewCallbacks;

private:
    /// A new web context with the app scheme (and automation, when allowed).
    void makeContext();

    Options m_options;
    PageHost& m_host;
    const std::vector<std::unique_ptr<ShellWindow>>& m_windows;
    WebKitWebContext* m_context = nullptr;
};

}  // namespace kelvora::shell
