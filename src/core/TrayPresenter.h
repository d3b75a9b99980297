#pragma once

#include "core/Vocabulary.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "ports/IconRenderer.h"
#include "ports/Shell.h"

namespace kelvora::core {

/// What the tray item has to show: the state, the time text the tick also sends in "time-update",
/// and the name of the project (or the break) it belongs to.
struct TrayLook {
    TrayState state = TrayState::SignedOut;
    std::string time;
    std::string subject;
    bool operator==(const TrayLook&) const = default;
};

/// The tray item's label and tooltip for `look`. The label is the time, in the compact style only
/// (the picture already shows it) and never when signed out.
TrayText trayText(const TrayLook& look, config::TrayStyle style);

/// Puts the state and the time into the tray item, in the configured style:
/// - compact: a square icon per state (drawn once per state, in every size) with the time as label;
/// - picture: the wide time picture, redrawn for each new text.
/// Each call hands the shell only what changed, so a running timer costs one label and tooltip
/// change a second, and no drawing, in the compact style. Thread-safe.
class TrayPresenter {
public:
    TrayPresenter(Shell& shell, IconRenderer& icons, config::TrayStyle style);

    /// Shows `look`. False when its icon could not be drawn (the item keeps its current icon).
    bool show(const TrayLook& look);

    config::TrayStyle style() const { return m_style; }

    /// A line the tooltip adds under the state while the item asks for attention (a window waits
    /// for an answer the user may not have seen); empty ends it.
    void setAttention(const std::string& note);

private:
    Shell& m_shell;
    IconRenderer& m_icons;
    const config::TrayStyle m_style;

    std::mutex m_mutex;
    /// What the item shows now: its icon's state (compact) or text (picture), and its texts.
    std::optional<TrayState> m_iconState;
    std::optional<std::string> m_iconText;
    std::optional<TrayText> m_text;
    std::optional<TrayLook> m_look;
    std::string m_attention;

    void showText(const TrayLook& look);
    std::map<TrayState, std::vector<RgbaImage>> m_stateIcons;
};

}  // namespace kelvora::core
