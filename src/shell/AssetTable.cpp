/*
 * Finds a compiled-in asset by request path, falling back to the index document, and expands its
 * brotli data to exactly the recorded size.
 */
#include "shell/AssetTable.h"

#include <brotli/decode.h>

namespace kelvora::shell {

const Asset* findAsset(std::string_view path) {
    // "/assets/a.js?v=1" is looked up as "/assets/a.js".
    if (auto end = path.find_first_of("?#"); end != std::string_view::npos) {
        path = path.substr(0, end);
    }
    const AssetTable table = assetTable();
    const Asset* index = nullptr;
    for (std::size_t i = 0; i < table.count; ++i) {
        const Asset& asset = table.entries[i];
        if (asset.path == path) {
            return &asset;
        }
        // The index entry is noted during the same scan, so one loop serves both the exact match
        // and the fallback.
        if (asset.path == "/index.html") {
            index = &asset;
        }
    }
    return index;
}

std::string decompress(const Asset& asset, bool& ok) {
    std::string out(asset.size, '\0');
    std::size_t outSize = out.size();
    // Success needs both a decoder success and exactly asset.size output bytes.
    ok = BrotliDecoderDecompress(asset.compressedSize, asset.data, &outSize,
                                 reinterpret_cast<std::uint8_t*>(out.data())) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         outSize == asset.size;
    if (!ok) {
        out.clear();
    }
    return out;
}

}  // namespace kelvora::shell
