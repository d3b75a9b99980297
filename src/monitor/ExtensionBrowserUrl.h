#pragma once

#include "ports/BrowserRelay.h"
#include "ports/BrowserUrl.h"

namespace kelvora::monitor {

/// The browser address as our companion extension reports it. An address is taken only when the
/// front window's application is a known browser of a family that has the extension, a relay of that
/// family reports a focused, non-private window whose title is the front window's title, and, where
/// both process ids are known, that relay runs for the process owning the front window. The address
/// is then cleaned (cleanBrowserAddress). Applications outside the browser table cost nothing: no
/// relay is asked.
///
/// Thread-safe as far as the relay is.
class ExtensionBrowserUrl final : public ports::BrowserUrl {
public:
    /// `relay` must outlive this object.
    explicit ExtensionBrowserUrl(ports::BrowserRelay& relay) : m_relay(relay) {}

    std::optional<std::string> addressFor(const ports::ActiveWindowInfo& window,
                                          std::chrono::milliseconds timeout) override;
    /// Also tells a private front window: a relay of the window's family (and, where both process ids
    /// are known, of its process) reports its focused window as private (such a report carries no
    /// title to compare, so any such relay counts: withholding a title is the safe side), or the
    /// relay of the very process owning the front window reports no focused window at all (the
    /// extension does not see the front window, as it does not see private windows it is not
    /// allowed into).
    ports::BrowserPage pageFor(const ports::ActiveWindowInfo& window,
                               std::chrono::milliseconds timeout) override;

private:
    ports::BrowserRelay& m_relay;
};

}  // namespace kelvora::monitor
