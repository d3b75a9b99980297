#pragma once

#include <string_view>

#include "common/Result.h"

namespace kelvora::ports {

/// Opens addresses and files with the desktop's default handler, without waiting for it.
class Opener {
public:
    virtual ~Opener() = default;
    virtual common::Result<void> open(std::string_view address) = 0;
};

}  // namespace kelvora::ports
