#pragma once

#include <string_view>

#include "core/ports/Result.h"

namespace kelvora::core {

/// Opens addresses and files with the desktop's default handler, without waiting for it.
class Opener {
public:
    virtual ~Opener() = default;
    virtual Result<void> open(std::string_view address) = 0;
};

}  // namespace kelvora::core
