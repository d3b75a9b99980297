#include "core/TrayPresenter.h"

#include <cctype>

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

}  // namespace

TrayText trayText(const TrayLook& look, config::TrayStyle style) {
    TrayText text;
    text.tooltipTitle = std::string(config::kProductName);
    switch (look.state) {
        case TrayState::SignedOut:
            text.tooltipText = "Not Logged In";
            return text;
        case TrayState::Running:
            text.tooltipText = look.subject + ": " + look.time;
            break;
        case TrayState::OnBreak:
            text.tooltipText =
                (look.subject.empty() ? std::string("Break") : look.subject) + ": " + look.time + " left";
            break;
        case TrayState::Stopped:
            text.tooltipText = look.subject.empty() ? std::string("No project selected")
                                                    : look.subject + ": " + look.time + " (stopped)";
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
