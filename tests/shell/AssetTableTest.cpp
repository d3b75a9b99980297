/*
 * Checks the built-in asset table. Every entry must decompress to its recorded size, and any path
 * without its own entry resolves to the index.html entry. .js and .css entries must carry their
 * MIME types, and a truncated stream must give an empty body with ok set to false.
 */
#include <gtest/gtest.h>

#include "shell/AssetTable.h"

namespace kelvora::shell {
namespace {

TEST(AssetTable, EveryAssetDecompressesToItsSize) {
    const AssetTable table = assetTable();
    // More than two entries: at least the document, one script and one style.
    ASSERT_GT(table.count, 2u);
    for (std::size_t i = 0; i < table.count; ++i) {
        bool ok = false;
        const std::string body = decompress(table.entries[i], ok);
        EXPECT_TRUE(ok) << table.entries[i].path;
        EXPECT_EQ(body.size(), table.entries[i].size) << table.entries[i].path;
        // The compressed form may be at most 15 bytes larger than the original.
        EXPECT_LT(table.entries[i].compressedSize, table.entries[i].size + 16) << table.entries[i].path;
    }
}

TEST(AssetTable, UnknownPathsAnswerTheDocument) {
    const Asset* index = findAsset("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->mimeType, "text/html");
    // Query strings and app routes such as "/idle" fall back to the document, the same as missing
    // files.
    for (const char* path : {"/", "/idle", "/quit", "/no/such/file.js", "/idle?x=1"}) {
        EXPECT_EQ(findAsset(path), index) << path;
    }
    bool ok = false;
    EXPECT_NE(decompress(*index, ok).find("/assets/"), std::string::npos);  // names its script and style
}

TEST(AssetTable, ScriptsAndStylesKeepTheirTypes) {
    const AssetTable table = assetTable();
    int scripts = 0;
    int styles = 0;
    for (std::size_t i = 0; i < table.count; ++i) {
        const Asset& a = table.entries[i];
        // findAsset returns a pointer into the table itself, so pointer equality holds for each
        // listed path.
        EXPECT_EQ(findAsset(a.path), &a);
        if (a.path.ends_with(".js")) {
            EXPECT_EQ(a.mimeType, "text/javascript");
            ++scripts;
        } else if (a.path.ends_with(".css")) {
            EXPECT_EQ(a.mimeType, "text/css");
            ++styles;
        }
    }
    EXPECT_GE(scripts, 1);
    EXPECT_GE(styles, 1);
}

TEST(AssetTable, ADamagedStreamIsReported) {
    const Asset* index = findAsset("/index.html");
    ASSERT_NE(index, nullptr);
    Asset damaged = *index;
    // Halving compressedSize cuts the stream short, so it cannot decompress fully.
    damaged.compressedSize /= 2;
    bool ok = true;
    EXPECT_TRUE(decompress(damaged, ok).empty());
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace kelvora::shell
