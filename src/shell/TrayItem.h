#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ports/Shell.h"

using GDBusConnection = struct _GDBusConnection;
using GVariant = struct _GVariant;
using DbusmenuServer = struct _DbusmenuServer;

namespace kelvora::shell {

/// The tray item: a StatusNotifierItem on the session bus, spoken directly over GDBus, with its menu
/// served by libdbusmenu (com.canonical.dbusmenu). Its icon travels as pixmaps (IconPixmap) in every
/// size it is given, so the tray host picks the one that fits its slot instead of shrinking one
/// picture; its label (XAyatanaLabel with a fixed-width XAyatanaLabelGuide), tooltip (ToolTip) and
/// Title are properties of the item. It registers with the StatusNotifierWatcher whenever one
/// appears on the bus (a panel started or restarted after the app).
///
/// Main thread only, except pixmapsOf(), which any thread may call to prepare an icon.
class TrayItem {
public:
    /// Owns a bus name for the item and publishes it, with an empty menu and no icon. `id` is the
    /// item's Id; `title` its Title; `fallbackIconName` the theme icon hosts show while no pixmap is
    /// set.
    TrayItem(const std::string& id, const std::string& title, const std::string& fallbackIconName,
             std::function<void(const std::string& id)> onClick);
    ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    /// Called on the main thread when a panel opens the menu (or is about to).
    void setOpenedHandler(std::function<void()> handler);
    /// Runs `then` once on the main thread when a panel has read the menu's layout (as panels do
    /// when the item appears, and the reply has gone out), at once when one has already, or after
    /// `boundMs` when none has by then (a host that reads the menu only when it is opened, or no
    /// host at all). A later call replaces an earlier one still waiting.
    void whenMenuRead(std::function<void()> then, unsigned boundMs);
    /// Replaces the whole menu.
    void setMenu(const std::vector<ports::MenuItem>& items);
    /// The IconPixmap value for `sizes` (a floating a(iiay) variant: ARGB32 in network byte order);
    /// images of a wrong pixel count are left out. Any thread.
    static GVariant* pixmapsOf(const std::vector<ports::RgbaImage>& sizes);
    /// Shows `pixmaps` (from pixmapsOf(), sunk: the item takes that reference).
    void setIcon(GVariant* pixmaps);
    /// Replaces the label and the tooltip; signals only what changed.
    void setText(const ports::TrayText& text);
    /// Takes the item off the bus at once, so that panels drop it now rather than at the process's
    /// end. Idempotent.
    void withdraw();

    /// The bus name the item is published under ("org.kde.StatusNotifierItem-PID-1").
    const std::string& busName() const { return m_busName; }

private:
    struct Entry {
        TrayItem* tray;
        ports::MenuItem item;
    };
    friend struct TrayItemCallbacks;

    /// What the bus's thread shares with the main thread about the menu's first reading.
    struct MenuReading;

    void registerWithWatcher();
    void menuOpening();
    /// On the main thread, once the first reading of the menu was answered.
    void menuRead();
    void menuReadOrBound();
    void emitSignal(const char* name, GVariant* parameters);
    GVariant* property(const std::string& name) const;

    std::string m_id;
    std::string m_title;
    std::string m_fallbackIconName;
    std::function<void(const std::string&)> m_onClick;
    std::function<void()> m_onOpened;

    GDBusConnection* m_connection = nullptr;
    std::string m_busName;
    unsigned m_ownerId = 0;
    unsigned m_objectId = 0;
    unsigned m_watcherWatch = 0;
    DbusmenuServer* m_menuServer = nullptr;
    std::shared_ptr<MenuReading> m_menuReading;
    unsigned m_menuFilter = 0;
    bool m_menuRead = false;
    std::function<void()> m_whenMenuRead;
    unsigned m_menuReadBound = 0;

    GVariant* m_pixmaps = nullptr;
    ports::TrayText m_text;
};

}  // namespace kelvora::shell
