/*
 * Works out the size and position a window opens with, and keeps the remembered placements in a
 * small text file. placeWindow prefers a saved size for a resizable window, then raises it to the
 * minimum and caps it to the work area less its margin. It keeps a saved position only when the
 * window's corner lies on a monitor. save writes the lines that load reads, first beside the file
 * and then renamed over it.
 */
#include "shell/WindowPlacement.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelvora::shell {
namespace {

/// A label is one word: it is written as the first field of a line.
bool plainLabel(const std::string& label) {
    // A label containing whitespace would split into extra fields and load would reject the line,
    // so save skips such labels.
    return !label.empty() && std::none_of(label.begin(), label.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
}

/// Whether a window at (x, y) shows its top-left corner region (where its title bar starts) on one
/// of the work areas.
bool onSomeMonitor(int x, int y, const std::vector<Rect>& workAreas) {
    // With a work area at 0,0 of size 1920x1080, x must lie between -48 and 1896 (both excluded),
    // and y from -24 up to below 1032.
    constexpr int kGrip = 48;
    return std::any_of(workAreas.begin(), workAreas.end(), [&](const Rect& r) {
        return x + kGrip > r.x && x < r.x + r.width - kGrip / 2 && y >= r.y - kGrip / 2 &&
               y < r.y + r.height - kGrip;
    });
}

}  // namespace

Placement placeWindow(Size wanted, Size minimum, bool resizable, const std::optional<SavedPlacement>& saved,
                      const Rect& workArea, const std::vector<Rect>& workAreas) {
    Placement out;
    Size size = wanted;
    if (saved && resizable && saved->width > 0 && saved->height > 0) {
        size = {saved->width, saved->height};
    }
    if (resizable) {
        size.width = std::max(size.width, minimum.width);
        size.height = std::max(size.height, minimum.height);
    }
    if (workArea.width > 0 && workArea.height > 0) {
        // The cap comes after the minimum, so the work area wins. A minimum of 800 on a 700-wide
        // area gives 668 (700 − 32), and the minimum then drops to 668 as well.
        size.width = std::min(size.width, std::max(1, workArea.width - 2 * kWorkAreaMargin));
        size.height = std::min(size.height, std::max(1, workArea.height - 2 * kWorkAreaMargin));
    }
    out.size = size;
    out.minimum = {std::min(minimum.width, size.width), std::min(minimum.height, size.height)};
    if (saved && onSomeMonitor(saved->x, saved->y, workAreas)) {
        out.position = std::make_pair(saved->x, saved->y);
    }
    return out;
}

PlacementFile::PlacementFile(std::filesystem::path path) : m_path(std::move(path)) {}

std::map<std::string, SavedPlacement> PlacementFile::load() const {
    std::map<std::string, SavedPlacement> out;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        SavedPlacement p;
        std::string rest;
        // Only lines with exactly five fields and a size from 1 to 99999 are kept; a repeated
        // label keeps its last line.
        if (fields >> label >> p.x >> p.y >> p.width >> p.height && !(fields >> rest) && p.width > 0 &&
            p.height > 0 && p.width < 100000 && p.height < 100000) {
            out[label] = p;
        }
    }
    return out;
}

bool PlacementFile::save(const std::map<std::string, SavedPlacement>& placements) const {
    std::error_code ec;
    if (m_path.has_parent_path()) {
        std::filesystem::create_directories(m_path.parent_path(), ec);
    }
    std::filesystem::path aside = m_path;
    aside += ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        for (const auto& [label, p] : placements) {
            if (plainLabel(label)) {
                out << label << ' ' << p.x << ' ' << p.y << ' ' << p.width << ' ' << p.height << '\n';
            }
        }
        out.flush();
        if (!out) {
            std::filesystem::remove(aside, ec);
            return false;
        }
    }
    std::filesystem::rename(aside, m_path, ec);
    return !ec;
}

}  // namespace kelvora::shell
