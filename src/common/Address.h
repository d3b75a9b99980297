#pragma once

#include <string>
#include <string_view>

/// Small helpers for the addresses the app is configured with (service origin, update endpoint).
namespace kelvora::common {

/// `text` with ASCII letters in lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

/// Whether `host` (as written in a URL authority, without port) names this machine: "localhost",
/// "[::1]" or a dotted quad in 127.0.0.0/8. Plain http is allowed only for these.
bool isLoopbackHost(std::string_view host);

}  // namespace kelvora::common
