#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ports/Shell.h"

using AppIndicator = struct _AppIndicator;

namespace kelvora::shell {

/// The tray item: a StatusNotifierItem through libayatana-appindicator. Its image is a PNG file in
/// a private runtime folder, written under two alternating names so that each change is a new
/// name to the tray host; the folder is removed on exit.
class TrayItem {
public:
    /// Creates the item with an empty menu and the fallback icon. Main thread.
    TrayItem(const std::string& id, const std::string& fallbackIconName,
             std::function<void(const std::string& id)> onClick);
    ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    /// Replaces the whole menu. Main thread.
    void setMenu(const std::vector<ports::MenuItem>& items);
    /// Writes the image as the next icon file and returns its icon name (empty on failure). Any thread.
    std::string writeIcon(const ports::RgbaImage& image);
    /// Shows the icon file written under `name`. Main thread.
    void showIcon(const std::string& name);
    /// Removes the icon files and their folder. Any thread; idempotent.
    void removeFiles();

private:
    struct Entry {
        TrayItem* tray;
        ports::MenuItem item;
    };
    static void onActivate(void* menuItem, void* data);

    AppIndicator* m_indicator = nullptr;
    std::function<void(const std::string&)> m_onClick;
    std::mutex m_filesMutex;
    std::filesystem::path m_folder;
    unsigned m_next = 0;
};

}  // namespace kelvora::shell
