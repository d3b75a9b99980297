#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <string>

#include "shell/WindowPlacement.h"
#include "shell/WindowSettings.h"

namespace kelvora::shell {

/// The windows' sizes and positions on the screen: what each opens with (its configured size, or
/// the one it had last time, made to fit the work area) and what it was moved or resized to, written
/// to the placement file soon after. Main thread only.
class WindowPlacements {
public:
    /// Reads the file (`file` empty: nothing is remembered or written).
    explicit WindowPlacements(std::filesystem::path file);
    /// Writes a pending change at once.
    ~WindowPlacements();
    WindowPlacements(const WindowPlacements&) = delete;
    WindowPlacements& operator=(const WindowPlacements&) = delete;

    /// Sizes and places a new window (before it is shown).
    void apply(GtkWindow* window, const WindowSettings& settings);
    /// Notes the new size and position of a shown window, and writes them soon after.
    void changed(GtkWindow* window, const std::string& label);

private:
    static gboolean writeSoon(gpointer data);
    void save();

    std::filesystem::path m_file;
    std::map<std::string, SavedPlacement> m_placements;
    unsigned m_write = 0;  // the pending write's source id, 0 when none
};

}  // namespace kelvora::shell
