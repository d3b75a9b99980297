#include "shell/TrayItem.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "common/Log.h"

namespace kelvora::shell {
namespace {

std::filesystem::path makePrivateFolder() {
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/kelvora-tray-XXXXXX";
    if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
        pattern = std::string(g_get_tmp_dir()) + "/kelvora-tray-XXXXXX";
        if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
            return {};
        }
    }
    return pattern;
}

}  // namespace

TrayItem::TrayItem(const std::string& id, const std::string& fallbackIconName,
                   std::function<void(const std::string& id)> onClick)
    : m_onClick(std::move(onClick)), m_folder(makePrivateFolder()) {
    m_indicator =
        app_indicator_new(id.c_str(), fallbackIconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!m_folder.empty()) {
        app_indicator_set_icon_theme_path(m_indicator, m_folder.c_str());
    }
    app_indicator_set_title(m_indicator, "Kelvora");
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    setMenu({});
}

TrayItem::~TrayItem() {
    removeFiles();
    if (m_indicator != nullptr) {
        g_object_unref(m_indicator);
    }
}

void TrayItem::setMenu(const std::vector<ports::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        // The entry lives as long as the menu item's handler, however long the old menu survives.
        g_signal_connect_data(
            widget, "activate", reinterpret_cast<GCallback>(&TrayItem::onActivate), new Entry{this, item},
            [](gpointer data, GClosure*) { delete static_cast<Entry*>(data); }, G_CONNECT_DEFAULT);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }
    // The indicator takes the menu and lets the old one go.
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
}

void TrayItem::onActivate(void* /*menuItem*/, void* data) {
    auto* entry = static_cast<Entry*>(data);
    // The indicator delivers clicks on disabled items too: the item's own flag decides.
    if (!entry->item.enabled) {
        return;
    }
    if (entry->tray->m_onClick) {
        entry->tray->m_onClick(entry->item.id);
    }
}

std::string TrayItem::writeIcon(const ports::RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return {};
    }
    std::lock_guard lock(m_filesMutex);
    if (m_folder.empty()) {
        return {};
    }
    const std::string name = "kelvora-tray-" + std::to_string(m_next % 2);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                 image.width * 4, nullptr, nullptr);
    const std::filesystem::path target = m_folder / (name + ".png");
    const std::filesystem::path partial = m_folder / (name + ".png.part");
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        log::error(std::string("Shell: cannot write the tray icon: ") +
                   (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
        return {};
    }
    std::error_code ec;
    std::filesystem::rename(partial, target, ec);
    if (ec) {
        return {};
    }
    ++m_next;
    return name;
}

void TrayItem::showIcon(const std::string& name) {
    app_indicator_set_icon_full(m_indicator, name.c_str(), "Kelvora");
}

void TrayItem::removeFiles() {
    std::lock_guard lock(m_filesMutex);
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
        m_folder.clear();
    }
}

}  // namespace kelvora::shell
