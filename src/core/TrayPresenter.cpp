#include "core/TrayPresenter.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvora::core {
namespace {

/// The label's shape with every digit a zero: the same for every time of that length.
std::string guideFor(const std::string& label) {
    std::string guide = label;
    for (char& ch : guide) {
        if (std::isdigit(static_cast<unsigned char>(ch)) != 0) {
            ch = '0';
        }
    }
    return guide;
}

/// The number in `text`, which must be all digits.
std::optional<std::uint64_t> digits(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

/// The tooltip's form of a time text "H:MM:SS": whole minutes ("42 min", "1 h 02 min"), rounded up
/// for a countdown so that it reads "0 min" only at its end; any other text as it is. Panels read
/// the whole item again each time its tooltip changes: a tooltip that changes once a minute, not
/// once a second, spares the panel and this process that work, while the label or the picture
/// shows the seconds.
std::string tooltipTime(const std::string& time, bool countdown) {
    const std::string_view text = time;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon > 9 || text.size() != colon + 6 || text[colon + 3] != ':') {
        return time;
    }
    const auto hours = digits(text.substr(0, colon));
    const auto minutes = digits(text.substr(colon + 1, 2));
    const auto seconds = digits(text.substr(colon + 4, 2));
    if (!hours || !minutes || !seconds) {
        return time;
    }
    const std::uint64_t total = *hours * 3600 + *minutes * 60 + *seconds;
    const std::uint64_t shown = countdown ? (total + 59) / 60 : total / 60;
    if (shown < 60) {
        return std::to_string(shown) + " min";
    }
    const std::uint64_t rest = shown % 60;
    return std::to_string(shown / 60) + " h " + (rest < 10 ? "0" : "") + std::to_string(rest) + " min";
}

}  // namespace

TrayText trayText(const TrayLook& look, config::TrayStyle style) {
    TrayText text;
    text.tooltipTitle = std::string(config::kProductName);
    switch (look.state) {
        case TrayState::SignedOut:
            text.tooltipText = "Not Logged In";
            return text;
        case TrayState::Running:
            text.tooltipText = look.subject + ": " + tooltipTime(look.time, false);
            break;
        case TrayState::OnBreak:
            text.tooltipText = (look.subject.empty() ? std::string("Break") : look.subject) + ": " +
                               tooltipTime(look.time, true) + " left";
            break;
        case TrayState::Stopped:
            text.tooltipText = look.subject.empty()
                                   ? std::string("No project selected")
                                   : look.subject + ": " + tooltipTime(look.time, false) + " (stopped)";
            break;
    }
    if (style == config::TrayStyle::Compact && !(look.state == TrayState::Stopped && look.subject.empty())) {
        text.label = look.time;
        text.labelGuide = guideFor(look.time);
    }
    return text;
}

TrayPresenter::TrayPresenter(Shell& shell, IconRenderer& icons, config::TrayStyle style)
    : m_shell(shell), m_icons(icons), m_style(style) {}

bool TrayPresenter::show(const TrayLook& look) {
    std::lock_guard lock(m_mutex);
    bool drawn = true;
    if (m_style == config::TrayStyle::Picture) {
        if (m_iconText != look.time) {
            if (auto icon = m_icons.generate_tray_icon(look.time)) {
                m_shell.setTrayIcon({std::move(icon).value()});
                m_iconText = look.time;
            } else {
                drawn = false;
            }
        }
    } else if (m_iconState != look.state) {
        auto cached = m_stateIcons.find(look.state);
        if (cached == m_stateIcons.end()) {
            if (auto icons = m_icons.state_icons(look.state)) {
                cached = m_stateIcons.emplace(look.state, std::move(icons).value()).first;
            }
        }
        if (cached != m_stateIcons.end()) {
            m_shell.setTrayIcon(cached->second);
            m_iconState = look.state;
        } else {
            drawn = false;
        }
    }
    showText(look);
    return drawn;
}

void TrayPresenter::setAttention(const std::string& note) {
    std::lock_guard lock(m_mutex);
    m_attention = note;
    if (m_look) {
        showText(*m_look);
    }
}

void TrayPresenter::showText(const TrayLook& look) {
    m_look = look;
    TrayText text = trayText(look, m_style);
    if (!m_attention.empty()) {
        text.tooltipText += "\n" + m_attention;
        text.attention = true;
    }
    if (m_text != text) {
        m_shell.setTrayText(text);
        m_text = std::move(text);
    }
}

}  // namespace kelvora::core
