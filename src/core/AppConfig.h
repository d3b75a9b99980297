#pragma once

#include "core/Vocabulary.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"

/// The configuration compiled into the program: product, windows, the interface's permission set and
/// the updater. Read once at start-up; nothing here changes at run time.
namespace kelvora::core::config {

inline constexpr std::string_view kProductName = "Kelvora";
/// The program's version ("3.5.12"), from the build's one version setting (KELVORA_VERSION). Defined
/// by the kelvora_version library the executable links, so a version change rebuilds one file.
extern const std::string_view kVersion;
inline constexpr std::string_view kBundleIdentifier = "ai.brantel.kelvora";
inline constexpr std::string_view kDescription = "Kelvora Desktop App";
inline constexpr std::string_view kDatabaseFileName = "auth_v2.db";
inline constexpr std::string_view kLogFileName = "kelvora.log";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
/// Port of the interface's development server.
inline constexpr int kDevServerPort = 1420;

struct WindowConfig {
    std::string_view label;
    std::string_view path;
    std::string_view title;
    int width;
    int height;
    bool visibleAtStart;
    bool centred;
    bool resizable;
    bool minimizable;
    bool closable;
    /// Smallest size the window can be made: for the main window, the timer block and three rows of
    /// the project list stay whole.
    int minWidth;
    int minHeight;
};

/// The three windows; every one also is decorated, maximizable, focused when created, shadowed,
/// opaque, shown in the task switcher and accepts dropped files.
inline constexpr std::array<WindowConfig, 3> kWindows = {{
    {"main", "/", "Kelvora", 920, 800, true, false, true, true, true, 320, 580},
    {"idle", "/idle", "Idle time alert", 500, 450, false, true, false, true, true, 500, 450},
    {"quit", "/quit", "Pending Uploads", 400, 300, false, true, false, false, false, 400, 300},
}};

const WindowConfig* findWindow(std::string_view label);

/// Facility operations the interface may call directly, granted to every window.
inline constexpr std::array<std::string_view, 9> kInterfacePermissions = {
    "core:default",         "opener:default",        "updater:default",
    "window:allow-show",    "window:allow-hide",     "window:allow-set-focus",
    "dialog:allow-message", "process:allow-restart", "core:event:default"};

/// Path and query of the update manifest on the release-storage host.
inline constexpr std::string_view kUpdateManifestPath =
    "/storage/v1/object/public/app-releases/latest/latest.json";
inline constexpr std::string_view kUpdateManifestQuery = "?v=test1";

/// Timing and trust of the service link. Every value is bounded, so a hung service never holds a
/// pass, a sign-in import or the quit for longer.
struct LinkSettings {
    /// Time between two periodic upload passes.
    std::chrono::milliseconds uploadInterval{std::chrono::seconds(180)};
    /// Longest time to connect to the service, per request.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    /// Longest time for one whole request.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
    /// Longest time for one request the interface has the core make (its project list and break
    /// policies): the window gives up and says so after about this long.
    std::chrono::milliseconds pageRequestTimeout{std::chrono::seconds(15)};
    /// Longest time `upload_and_quit` waits for its pass before the process ends anyway.
    std::chrono::milliseconds quitTimeout{std::chrono::seconds(30)};
    /// Longest time a quit (the tray's Quit, a termination signal) waits for the ended sessions to
    /// reach the service before it goes on; what was not delivered stays queued.
    std::chrono::milliseconds quitDeliveryTimeout{std::chrono::seconds(5)};
    /// Extra certificate authorities (PEM file) trusted besides the system store; empty for none.
    std::string caFile;
};

/// A positive number of seconds, decimals allowed ("180", "0.5"), as milliseconds (at least 1).
Result<std::chrono::milliseconds> parseSeconds(std::string_view text);

/// How the tray item shows the running time: a square state icon with the time as its label
/// (compact), or the wide picture of the time as its icon, for hosts that show wide icons.
enum class TrayStyle { Compact, Picture };

/// "compact" or "picture".
Result<TrayStyle> parseTrayStyle(std::string_view text);

/// Deployment settings: chosen at build time, some overridable from the environment.
struct Settings {
    /// Scheme and host (and port) of the service, no path.
    std::string origin;
    /// Address of the update manifest (KELVORA_UPDATE_ENDPOINT): https, or http for loopback hosts.
    std::string updateEndpoint;
    /// Base64 text of the minisign public-key file that signs releases (152 characters;
    /// KELVORA_UPDATE_PUBKEY). Empty: updates are off.
    std::string updatePublicKey;
    /// The service link's timing and trust (KELVORA_UPLOAD_INTERVAL, KELVORA_CONNECT_TIMEOUT,
    /// KELVORA_REQUEST_TIMEOUT, KELVORA_QUIT_TIMEOUT in seconds; KELVORA_CA_FILE).
    LinkSettings link;
    /// How long a freshly updated version runs before the previous one kept beside it is removed
    /// (KELVORA_UPDATE_SETTLE in seconds).
    std::chrono::milliseconds updateSettleTime{std::chrono::seconds(60)};
    /// How the tray shows the time (--tray-style, KELVORA_TRAY_STYLE).
    TrayStyle trayStyle = TrayStyle::Compact;
};

/// The compiled-in settings, with KELVORA_ORIGIN overriding the service origin.
Settings defaultSettings();

/// Checks a service origin: "https://host[:port]" for any host, "http://" only for loopback hosts
/// (127.0.0.0/8, localhost, [::1]); no path, query or credentials. Returns it without a trailing slash.
Result<std::string> validateOrigin(std::string_view origin);

/// The per-user application data folder: `override` when given, else $KELVORA_DATA_DIR, else
/// $XDG_DATA_HOME/<bundle id>, else ~/.local/share/<bundle id>. Error "failed to get app data dir"
/// when none can be resolved.
Result<std::filesystem::path> resolveDataDir(const std::optional<std::filesystem::path>& override);

/// The data folder used when neither an option nor $KELVORA_DATA_DIR chooses one:
/// $XDG_DATA_HOME/<bundle id>, else ~/.local/share/<bundle id>; empty when neither can be resolved.
std::filesystem::path defaultDataDir();

/// The application id for the data folder `dataDir`: the bundle identifier for the default folder,
/// otherwise the bundle identifier followed by ".p" and 16 hex digits derived from the folder's
/// canonical path. It names the single-instance bus name and the secret-service schema of the
/// tokens, so two data folders (a second profile, tests side by side) neither present each other's
/// windows nor see, or remove, each other's tokens.
std::string applicationIdFor(const std::filesystem::path& dataDir);

}  // namespace kelvora::core::config
