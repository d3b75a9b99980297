#pragma once

// The seam between the shell and its web engine. The engine (WebKitGTK with its library tree) is a
// module of its own, loaded the first time a window needs a page, so that the process starts, and
// sits in the tray, without it. Nothing here names the engine's types.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shell {

struct ShellWindow;

/// A call into a page's bridge: one of its receivers ("reply", "event", "catchUp") and the values it
/// is given, as the JSON text of an array. The engine runs every call through one and the same
/// function, handing the values over as data: a page that takes an event a second for hours then
/// compiles no script per event, nor keeps one in its engine's code cache.
struct PageCall {
    std::string receiver;
    std::string arguments;
};

/// What the engine's side asks of the shell. Main thread only.
class PageHost {
public:
    /// The page in `window` has loaded: it can take events now.
    virtual void pageLoaded(ShellWindow& window) = 0;
    /// A message the page of `window` posted to the bridge (its JSON text).
    virtual void message(ShellWindow& window, const std::string& json) = 0;
    /// An automation session asks for the main window's view: it is made when missing. Null when
    /// there is no main window.
    virtual ShellWindow* openForAutomation() = 0;
    /// The shell's windows.
    virtual const std::vector<std::unique_ptr<ShellWindow>>& windows() const = 0;

protected:
    ~PageHost() = default;
};

/// The engine's side of the windows: one web context that every page shares, and a web view in a
/// window while the window has a page. Main thread only.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    /// Gives `window` its web view, inside its GTK window, and loads its page (nothing when it has one).
    virtual void open(ShellWindow& window) = 0;
    /// Destroys the window's web view (its page ends).
    virtual void close(ShellWindow& window) = 0;
    /// Lets the context go, and with it the engine's processes, when no window has a page; whether
    /// it went.
    virtual bool releaseContextWhenIdle() = 0;
    /// Makes `call` in the window's page (nothing when it has none).
    virtual void send(ShellWindow& window, const PageCall& call) = 0;
    /// Whether the page shown in `window` is one of the app's own.
    virtual bool showsAppPage(const ShellWindow& window) const = 0;
};

/// How the engine is set up; plain C types, as they cross into the module.
struct WebEngineOptions {
    const char* version;
    const char* serviceOrigin;
    /// Empty: the pages come from the compiled-in interface through the app scheme.
    const char* devOrigin;
    bool automation;
};

/// The module writes its log lines through these (the shell's log, with its file).
struct WebEngineLog {
    void (*console)(const char* line);
    void (*consoleError)(const char* line);
    void (*info)(const char* message);
    void (*warn)(const char* message);
    void (*error)(const char* message);
};

/// The module's one entry point: makes the engine (owned by the caller), or null when `build` is
/// not the build the module was made with (a module of another version is not used).
using MakeWebEngine = WebEngine* (*)(const char* build, const WebEngineOptions* options, PageHost* host,
                                     const WebEngineLog* log);
inline constexpr std::string_view kMakeWebEngineSymbol = "kelvora_make_web_engine";
/// The module's file name, beside the program (a build tree) or in ../lib/<multiarch>/kelvora from it
/// (installed).
inline constexpr std::string_view kWebEngineModuleName = "libkelvora-web.so";

}  // namespace kelvora::shell
