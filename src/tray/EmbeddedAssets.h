#pragma once

#include <cstdint>
#include <span>

/// Files compiled into the program by the build (see src/tray/CMakeLists.txt). Each accessor returns
/// bytes with static storage duration.
namespace kelvora::tray::assets {

/// Roboto Regular, TrueType.
std::span<const std::uint8_t> robotoRegularTtf();

/// The 32 x 32 RGBA logo badge, PNG (drawn by tools/MakeBadge.cpp).
std::span<const std::uint8_t> logoBadgePng();

}  // namespace kelvora::tray::assets
