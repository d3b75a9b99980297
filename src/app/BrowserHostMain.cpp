// kelvora-browser-host: the native-messaging host of the companion browser extension. Browsers start
// it (Chromium-family browsers with the extension's origin as argument, Firefox with the manifest's
// path and the extension's id); users and installers run it with --install or --uninstall.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/BrowserHost.h"
#include "app/BrowserHostInstall.h"
#include "common/Log.h"
#include "platform/linux/BrowserRelaySocket.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvora;

void usage(std::FILE* out) {
    std::fputs(
        "usage: kelvora-browser-host --install [--all] [--chromium-dir DIR]... [--firefox-dir DIR]...\n"
        "       kelvora-browser-host --uninstall\n"
        "  --install          register this program with the browsers found in your home folder\n"
        "  --all              with --install/--uninstall: every browser we know, installed or not\n"
        "  --chromium-dir DIR also register with the Chromium-family profile DIR (the folder given\n"
        "                     to --user-data-dir): the manifest goes into DIR/NativeMessagingHosts\n"
        "  --firefox-dir DIR  also register with the Firefox folder DIR (like ~/.mozilla): the\n"
        "                     manifest goes into DIR/native-messaging-hosts\n"
        "  --uninstall        remove what --install wrote\n"
        "Browsers start this program themselves once the Kelvora extension is added to them.\n",
        out);
}

int serve(std::string family) {
    // Standard output belongs to the browser's framing: nothing else may ever be written to it.
    auto dir = platform::relayDirectory(true);
    if (!dir) {
        log::consoleError("Browser host: " + dir.message());
        return 1;
    }
    auto listener = platform::RelayListener::listen(*dir / ("host-" + std::to_string(::getpid()) + ".sock"));
    if (!listener) {
        log::consoleError("Browser host: " + listener.message());
        return 1;
    }
    app::BrowserHost host(std::move(family), static_cast<std::int64_t>(::getppid()));
    return host.run(STDIN_FILENO, *listener);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--install" || args[0] == "--uninstall") {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (error) {
            std::fputs("kelvora-browser-host: cannot find its own path\n", stderr);
            return 1;
        }
        return app::runInstallCommand(args, self);
    }
    // Chromium-family browsers pass the caller's origin; Firefox the manifest's path and the add-on id.
    if (args[0].starts_with("chrome-extension://")) {
        return serve("chromium");
    }
    if (args.size() >= 2 && args[1] == app::kFirefoxExtensionId) {
        return serve("firefox");
    }
    usage(stderr);
    return 2;
}
