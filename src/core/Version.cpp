// The version compiled into the program. KELVORA_VERSION_TEXT comes from the build's one version
// setting; this file alone sees it.
#include "core/AppConfig.h"

namespace kelvora::core::config {

const std::string_view kVersion = KELVORA_VERSION_TEXT;

}  // namespace kelvora::core::config
