#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::shell {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

/// Where a window was and how large, as remembered between runs.
struct SavedPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const SavedPlacement&) const = default;
};

/// What a window opens with.
struct Placement {
    Size size;
    Size minimum;
    /// Absent: the window manager (or the window's own centring) places it.
    std::optional<std::pair<int, int>> position;
};

/// Space kept free around a window that is made to fit its work area.
inline constexpr int kWorkAreaMargin = 16;

/// The size and position a window opens with. `wanted` is its configured size; `minimum` its
/// smallest usable one; `saved` what it had when last moved or resized (its size counts only for a
/// resizable window); `workArea` the usable part of the monitor it opens on, and `workAreas` those
/// of every monitor, all in the toolkit's (scaled) pixels. The size never exceeds the work area less
/// its margin (so a large scale factor cannot push a window off the screen), the minimum never
/// exceeds the size, and a saved position is kept only while the window's top-left part lies on a
/// monitor.
Placement placeWindow(Size wanted, Size minimum, bool resizable, const std::optional<SavedPlacement>& saved,
                      const Rect& workArea, const std::vector<Rect>& workAreas);

/// The remembered placements of the windows, by label, in a small text file (one line per window:
/// label, x, y, width, height). A missing or unreadable file, or a malformed line, counts as nothing
/// remembered.
class PlacementFile {
public:
    explicit PlacementFile(std::filesystem::path path);

    std::map<std::string, SavedPlacement> load() const;
    /// Writes every placement, replacing the file whole (written aside, then renamed). Creates the
    /// folder when needed. False when it could not be written.
    bool save(const std::map<std::string, SavedPlacement>& placements) const;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace kelvora::shell
