#include "shell/WindowPlacements.h"

#include <optional>
#include <vector>

#include "common/Log.h"

namespace kelvora::shell {

namespace {

Rect workAreaOf(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return {};
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

/// The work area of the monitor a window opens on: the one under its saved position, else the
/// primary one, else the first (in the toolkit's scaled pixels).
Rect workAreaFor(const std::optional<SavedPlacement>& saved) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return {};
    }
    if (saved) {
        return workAreaOf(gdk_display_get_monitor_at_point(display, saved->x, saved->y));
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return workAreaOf(monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0));
}

std::vector<Rect> allWorkAreas() {
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        areas.push_back(workAreaOf(gdk_display_get_monitor(display, i)));
    }
    return areas;
}

}  // namespace

WindowPlacements::WindowPlacements(std::filesystem::path file) : m_file(std::move(file)) {
    if (!m_file.empty()) {
        m_placements = PlacementFile(m_file).load();
    }
}

WindowPlacements::~WindowPlacements() {
    if (m_write != 0) {
        g_source_remove(m_write);
        m_write = 0;
        save();
    }
}

void WindowPlacements::apply(GtkWindow* window, const WindowSettings& settings) {
    // The configured size, or the one the window had last time, made to fit the screen's work area
    // (at a scale factor of 2 a 1080-line screen has 540 lines to give).
    std::optional<SavedPlacement> saved;
    if (auto found = m_placements.find(settings.label); found != m_placements.end()) {
        saved = found->second;
    }
    const Placement placement =
        placeWindow({settings.width, settings.height}, {settings.minWidth, settings.minHeight},
                    settings.resizable, saved, workAreaFor(saved), allWorkAreas());
    gtk_window_set_default_size(window, placement.size.width, placement.size.height);
    if (settings.resizable && placement.minimum.width > 0 && placement.minimum.height > 0) {
        GdkGeometry hints{};
        hints.min_width = placement.minimum.width;
        hints.min_height = placement.minimum.height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
    if (placement.position) {
        gtk_window_move(window, placement.position->first, placement.position->second);
    } else if (settings.centred) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
}

void WindowPlacements::changed(GtkWindow* window, const std::string& label) {
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) {
        return;
    }
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    constexpr auto kNotPlaced = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                                GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if (gdkWindow == nullptr || (gdk_window_get_state(gdkWindow) & kNotPlaced) != 0) {
        return;
    }
    SavedPlacement now;
    gtk_window_get_position(window, &now.x, &now.y);
    gtk_window_get_size(window, &now.width, &now.height);
    auto& kept = m_placements[label];
    if (kept == now) {
        return;
    }
    kept = now;
    if (m_write == 0 && !m_file.empty()) {
        m_write = g_timeout_add(500, &WindowPlacements::writeSoon, this);
    }
}

gboolean WindowPlacements::writeSoon(gpointer data) {
    auto* self = static_cast<WindowPlacements*>(data);
    self->m_write = 0;
    self->save();
    return G_SOURCE_REMOVE;
}

void WindowPlacements::save() {
    if (!m_file.empty() && !PlacementFile(m_file).save(m_placements)) {
        log::warn("Shell: the window sizes could not be written to " + m_file.string());
    }
}

}  // namespace kelvora::shell
