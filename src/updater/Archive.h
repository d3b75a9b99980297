#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/Result.h"

struct archive;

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

/// libarchive's message for the last failure of `a`, or "unknown error": some failures carry none
/// (a null message), and a refusal must still say something rather than throw.
std::string archiveErrorText(archive* a);

}  // namespace kelvora::updater
