#pragma once

#include <cstdint>
#include <filesystem>

#include "common/Result.h"

namespace kelvora::updater {

/// Bounds on what one archive may unpack to.
struct UnpackLimits {
    /// Sum of the sizes of every file entry.
    std::uintmax_t maxTotalBytes = 1024u * 1024u * 1024u;
    std::uintmax_t maxEntries = 100000;
};

/// Unpacks a gzip-compressed tar into `destination` (an existing, empty folder). Only folders,
/// regular files, symbolic links and hard links are written; the archive is refused, with the first
/// offending entry named, for an absolute path or a ".." component, a symbolic or hard link whose
/// target leaves the folder, a device, FIFO or socket entry, or contents past the limits. Set-id bits
/// and owners are never restored. On a refusal the caller removes `destination`: nothing is written
/// outside it.
common::Result<void> unpackTarGz(const std::filesystem::path& archive,
                                 const std::filesystem::path& destination, const UnpackLimits& limits = {});

}  // namespace kelvora::updater
