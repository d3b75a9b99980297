#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::shell {

/// One file of the interface's build output, brotli-compressed, as compiled into the program.
struct Asset {
    std::string_view path;  ///< "/index.html", "/assets/index-....js"
    std::string_view mimeType;
    const std::uint8_t* data;  ///< brotli stream
    std::size_t compressedSize;
    std::size_t size;  ///< size once decompressed
};

/// The compiled-in table (generated at build time from the interface's build output).
struct AssetTable {
    const Asset* entries;
    std::size_t count;
};
AssetTable assetTable();

/// The asset for a request path; a path that is not in the table answers "/index.html", so every
/// window path loads the same document. Query and fragment are ignored. Null only when the table
/// has no "/index.html".
const Asset* findAsset(std::string_view path);

/// The decompressed bytes of an asset; empty with `ok` false when the stream is damaged.
std::string decompress(const Asset& asset, bool& ok);

}  // namespace kelvora::shell
