#include "app/GnomeExtensionInstall.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/gnome/GnomeShellWindow.h"

namespace kelvora::app {
namespace {

namespace fs = std::filesystem;
using platform::gnome::kExtensionUuid;

fs::path dataHome() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? fs::path(home) / ".local" / "share" : fs::path();
}

/// The extension's sources: installed beside the program's share folder, else in the source tree.
fs::path extensionSource() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed = self.parent_path().parent_path() / "share" / "kelvora" / "gnome-extension";
        if (fs::is_regular_file(installed / "metadata.json", error)) {
            return installed;
        }
    }
    return KELVORA_GNOME_EXTENSION_SOURCE_DIR;
}

std::optional<int> majorOf(const std::string& version) {
    const auto digit = version.find_first_of("0123456789");
    if (digit == std::string::npos) {
        return std::nullopt;
    }
    return std::atoi(version.c_str() + digit);
}

/// GNOME Shell's settings schema, when installed.
GSettings* shellSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE) : nullptr;
    if (schema == nullptr) {
        return nullptr;
    }
    const bool keys = g_settings_schema_has_key(schema, "enabled-extensions") != 0;
    g_settings_schema_unref(schema);
    return keys ? g_settings_new("org.gnome.shell") : nullptr;
}

/// Adds (or removes) our uuid in the string list `key`.
void editList(GSettings* settings, const char* key, bool add) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    const bool known = schema != nullptr && g_settings_schema_has_key(schema, key) != 0;
    if (schema != nullptr) {
        g_settings_schema_unref(schema);
    }
    if (!known) {
        return;
    }
    gchar** current = g_settings_get_strv(settings, key);
    std::vector<const gchar*> next;
    bool present = false;
    for (gchar** item = current; *item != nullptr; ++item) {
        if (std::string_view(*item) == kExtensionUuid) {
            present = true;
            if (!add) {
                continue;
            }
        }
        next.push_back(*item);
    }
    if (add && !present) {
        next.push_back(kExtensionUuid);
    }
    next.push_back(nullptr);
    g_settings_set_strv(settings, key, next.data());
    g_strfreev(current);
}

}  // namespace

common::Result<fs::path> installGnomeExtensionFiles(const fs::path& source, const fs::path& home,
                                                    int shellMajor) {
    const fs::path entry = shellMajor >= 45 ? source / "extension.js" : source / "legacy" / "extension.js";
    const fs::path target = home / "gnome-shell" / "extensions" / kExtensionUuid;
    std::error_code error;
    fs::remove_all(target, error);
    fs::create_directories(target, error);
    if (error) {
        return common::Error{"cannot create " + target.string() + ": " + error.message()};
    }
    for (const auto& [from, to] : {std::pair{source / "metadata.json", target / "metadata.json"},
                                   std::pair{entry, target / "extension.js"}}) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
        if (error) {
            return common::Error{"cannot copy " + from.string() + " to " + to.string() + ": " +
                                 error.message()};
        }
    }
    return target;
}

std::optional<int> gnomeShellMajorVersion() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus != nullptr) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, platform::gnome::kShellBusName, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(bus);
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            std::optional<int> major;
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                major = majorOf(g_variant_get_string(value, nullptr));
            }
            g_variant_unref(value);
            g_variant_unref(reply);
            if (major) {
                return major;
            }
        }
    }
    gchar* out = nullptr;
    const gchar* argv[] = {"gnome-shell", "--version", nullptr};
    gint status = 0;
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                     nullptr, &out, nullptr, &status, &error) &&
        status == 0 && out != nullptr) {
        auto major = majorOf(out);
        g_free(out);
        return major;
    }
    g_free(out);
    g_clear_error(&error);
    return std::nullopt;
}

int runGnomeExtensionCommand(bool install) {
    const fs::path home = dataHome();
    if (home.empty()) {
        std::fputs("kelvora: neither XDG_DATA_HOME nor HOME is set\n", stderr);
        return 1;
    }
    std::unique_ptr<GSettings, void (*)(gpointer)> settings(shellSettings(), g_object_unref);
    if (!install) {
        if (settings) {
            editList(settings.get(), "enabled-extensions", false);
            g_settings_sync();
        }
        std::error_code error;
        fs::remove_all(home / "gnome-shell" / "extensions" / kExtensionUuid, error);
        std::printf("Removed the GNOME Shell extension %s.\n", kExtensionUuid);
        return 0;
    }
    const std::optional<int> major = gnomeShellMajorVersion();
    auto written = installGnomeExtensionFiles(extensionSource(), home, major.value_or(45));
    if (!written) {
        std::fprintf(stderr, "kelvora: %s\n", written.message().c_str());
        return 1;
    }
    std::printf("Installed the GNOME Shell extension %s in\n  %s\n", kExtensionUuid, written->c_str());
    if (!major) {
        std::puts("GNOME Shell's version is unknown here: installed the variant for GNOME 45 and newer.");
    }
    if (settings) {
        editList(settings.get(), "enabled-extensions", true);
        editList(settings.get(), "disabled-extensions", false);
        g_settings_sync();
        std::puts("Enabled it in GNOME Shell's settings.");
    } else {
        std::printf(
            "GNOME Shell's settings are not installed here; enable it with\n  gnome-extensions enable %s\n",
            kExtensionUuid);
    }
    std::puts("Sign out and in again: GNOME Shell on Wayland loads new extensions only when you log in.");
    return 0;
}

}  // namespace kelvora::app
