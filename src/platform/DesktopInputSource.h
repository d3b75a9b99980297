#pragma once

#include <functional>

#include "ports/InputSource.h"

namespace kelvora::platform {

/// The desktop's global keyboard and mouse input as a host drives it: an input source whose pointer
/// motion is wanted only some of the time (while a timer runs).
class DesktopInputSource : public ports::InputSource {
public:
    /// Whether pointer motion is wanted now; only before start().
    virtual void setWantsMotion(std::function<bool()> wantsMotion) = 0;
    /// Makes the listener ask whether motion is wanted again at once (for example when a timer starts).
    virtual void refresh() = 0;
    /// Whether input is being received now.
    virtual bool receiving() const = 0;
};

}  // namespace kelvora::platform
