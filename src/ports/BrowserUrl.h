#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ports/ActiveWindow.h"

namespace kelvora::ports {

/// What may be recorded of a browser's front window.
struct BrowserPage {
    /// The address, when it may be recorded.
    std::optional<std::string> address;
    /// The browser reports the front window as private: neither its address nor its title is
    /// recorded.
    bool privateWindow = false;
};

/// The address a web browser shows in its front window. Thread-safe.
///
/// Implementations answer only for a window they can vouch for: the window belongs to a browser
/// they know, the browser reports the same window title for its focused window, and that window is
/// not private. The address carries no user name or password. Every call returns within about
/// `timeout`; anything unknown, late or doubtful is empty.
class BrowserUrl {
public:
    virtual ~BrowserUrl() = default;
    virtual std::optional<std::string> addressFor(const ActiveWindowInfo& window,
                                                  std::chrono::milliseconds timeout) = 0;
    /// The address and whether the browser reports the window as private, in one question. By
    /// default the address alone: implementations that learn of private windows say so here.
    virtual BrowserPage pageFor(const ActiveWindowInfo& window, std::chrono::milliseconds timeout) {
        return {addressFor(window, timeout), false};
    }
};

/// No browser is ever asked: every address is empty.
class NoBrowserUrl final : public BrowserUrl {
public:
    std::optional<std::string> addressFor(const ActiveWindowInfo& /*window*/,
                                          std::chrono::milliseconds /*timeout*/) override {
        return std::nullopt;
    }
};

}  // namespace kelvora::ports
