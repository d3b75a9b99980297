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

private:
    ports::BrowserRelay& m_relay;
};

}  // namespace kelvora::monitor
