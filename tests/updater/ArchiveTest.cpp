// Unpacking update archives: a normal bundle, and hostile archives as a table.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "updater/Archive.h"

namespace kelvora::updater {
namespace {

namespace fs = std::filesystem;

// One archive member to write: `kind` picks the file type, and for links `content` is the target
// path rather than data.
struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind;
    std::string path;
    std::string content;    ///< file data, or the link target
    std::size_t zeros = 0;  ///< extra zero bytes after `content` (large files)
};

// Writes `entries` in order to `file` as a gzip-compressed tar in restricted pax format, failing
// the current test on an open, header or close error. Paths and link targets are written exactly
// as given, so names such as "../x" or "/etc" reach the archive unchanged.
void makeArchive(const fs::path& file, const std::vector<Entry>& entries) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    ASSERT_EQ(archive_write_open_filename(a.get(), file.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        // Directories get 0755 and every other kind 0644.
        archive_entry_set_perm(entry.get(), e.kind == Entry::Dir ? 0755 : 0644);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The declared size counts the trailing zeros: content "" with zeros of 3 MiB
                // declares 3145728 bytes, which the loop below then writes.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size() + e.zeros));
                break;
            case Entry::Dir:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Entry::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case Entry::Hardlink:
                // A hard link is a regular-file header with a link name and no size; only File
                // members get data below.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
            case Entry::CharDevice:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                // A character device header carries a device number; makedev(1, 3) fills it.
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
            case Entry::Fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << archive_error_string(a.get());
        if (e.kind == Entry::File) {
            archive_write_data(a.get(), e.content.data(), e.content.size());
            // Zeros go out in 64 KiB blocks, so a 3 MiB member takes 48 writes without holding 3
            // MiB in memory.
            const std::string block(64 * 1024, '\0');
            for (std::size_t left = e.zeros; left > 0;) {
                const std::size_t n = std::min(left, block.size());
                archive_write_data(a.get(), block.data(), n);
                left -= n;
            }
        }
    }
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

/// Every path under `root`, relative, links not followed.
std::set<std::string> listTree(const fs::path& root) {
    std::set<std::string> out;
    // recursive_directory_iterator does not follow symbolic links by default, so a link pointing
    // outside is listed, not walked into.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

std::string readFile(const fs::path& p) {
    // A missing file reads as an empty string, which then fails the equality checks instead of
    // throwing.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ArchiveTest, UnpacksFoldersFilesAndLinksInside) {
    test::TempDir dir;
    // Covers a leading "./", a link to a sibling inside the tree, "../bin", which climbs out of
    // bin yet stays in kelvora, and a hard link whose target is named by its archive path.
    makeArchive(dir / "ok.tar.gz", {{Entry::Dir, "kelvora/", ""},
                                    {Entry::Dir, "kelvora/bin", ""},
                                    {Entry::File, "kelvora/bin/tool", "#!/bin/sh\n"},
                                    {Entry::File, "./kelvora/VERSION", "3.5.13\n"},
                                    {Entry::Symlink, "kelvora/current", "bin/tool"},
                                    {Entry::Symlink, "kelvora/bin/self", "../bin"},
                                    {Entry::Hardlink, "kelvora/bin/tool2", "kelvora/bin/tool"}});
    fs::create_directory(dir / "out");
    auto result = unpackTarGz(dir / "ok.tar.gz", dir / "out");
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(readFile(dir / "out/kelvora/VERSION"), "3.5.13\n");
    EXPECT_EQ(fs::read_symlink(dir / "out/kelvora/current"), "bin/tool");
    EXPECT_EQ(readFile(dir / "out/kelvora/bin/tool2"), "#!/bin/sh\n");
    // A count of two means tool2 was made as a hard link to tool, not as a copy.
    EXPECT_EQ(fs::hard_link_count(dir / "out/kelvora/bin/tool"), 2u);
}

TEST(ArchiveTest, RefusesHostileArchivesWritingNothingOutside) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* error;
    };
    // The victim sits at the temp root, two levels above out.
    const std::string victim = "victim";  // a file beside the unpack folder
    // Each error is a fragment of the expected message. With the 2 MiB limit set below, the single
    // 3 MiB file and the three files of 600 + 600 + 900 = 2100 KiB both pass 2048 KiB, though no
    // file alone does in the second case. In the chain cases "here" points at out itself, so
    // "here/.." resolves to tmp.
    const std::vector<Case> cases = {
        {"absolute path", {{Entry::File, "/tmp/kelvora-archive-test-absolute", "x"}}, "absolute path"},
        {"dot-dot", {{Entry::Dir, "a", ""}, {Entry::File, "a/../../escaped", "x"}}, "\"..\""},
        {"dot-dot at the start", {{Entry::File, "../escaped", "x"}}, "\"..\""},
        {"symlink out", {{Entry::Symlink, "link", "../victim"}}, "symbolic link"},
        {"absolute symlink", {{Entry::Symlink, "link", "/etc"}}, "symbolic link"},
        {"symlink chain out",
         {{Entry::Symlink, "here", "."}, {Entry::Symlink, "up", "here/.."}},
         "symbolic link"},
        {"hardlink out", {{Entry::Hardlink, "link", "../victim"}}, "hard link"},
        {"absolute hardlink", {{Entry::Hardlink, "link", "/etc/hostname"}}, "hard link"},
        {"hardlink through an inside link",
         {{Entry::Symlink, "here", "."}, {Entry::Hardlink, "link", "here/../victim"}},
         "hard link"},
        {"character device", {{Entry::CharDevice, "null", ""}}, "device"},
        {"fifo", {{Entry::Fifo, "pipe", ""}}, "FIFO"},
        {"size bomb", {{Entry::File, "big", "", 3u * 1024u * 1024u}}, "expands past"},
        {"many small files adding up",
         {{Entry::File, "a", "", 600u * 1024u},
          {Entry::File, "b", "", 600u * 1024u},
          {Entry::File, "c", "", 900u * 1024u}},
         "expands past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The output goes to tmp/out so that escapes such as "a/../../escaped" or "../escaped"
        // land in tmp, where the checks below look.
        fs::create_directory(dir / "tmp");
        fs::create_directory(dir / "tmp/out");
        std::ofstream(dir / victim) << "untouched";
        makeArchive(dir / "tmp/hostile.tar.gz", c.entries);
        UnpackLimits limits;
        limits.maxTotalBytes = 2u * 1024u * 1024u;
        auto result = unpackTarGz(dir / "tmp/hostile.tar.gz", dir / "tmp/out", limits);
        ASSERT_FALSE(result);
        // Matching a fragment leaves the rest of the message's wording free.
        EXPECT_NE(result.message().find(c.error), std::string::npos) << result.message();
        // Beside the unpack folder nothing changed.
        EXPECT_EQ(readFile(dir / victim), "untouched");
        // Any path under the temp folder other than the victim and tmp would be a write outside
        // the unpack tree.
        std::set<std::string> outside = listTree(dir.path());
        for (const std::string& p : outside) {
            EXPECT_TRUE(p == victim || p == "tmp" || p.starts_with("tmp/")) << p;
        }
        EXPECT_EQ(listTree(dir / "tmp").count("escaped"), 0u);
        // The absolute-path case would write to this fixed path; symlink_status also catches a
        // dangling link there.
        EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/kelvora-archive-test-absolute")));
    }
}

TEST(ArchiveTest, RefusesDamagedAndForeignFiles) {
    test::TempDir dir;
    std::ofstream(dir / "plain.tar.gz") << "this is not an archive";
    fs::create_directory(dir / "out");
    // A text file that is not gzip and a file that does not exist both come back as failed
    // results.
    EXPECT_FALSE(unpackTarGz(dir / "plain.tar.gz", dir / "out"));
    EXPECT_FALSE(unpackTarGz(dir / "missing.tar.gz", dir / "out"));
}

// A failure without libarchive's message once threw out of the unpacker (a string built from a null
// pointer) and ended the update check; it must read as a plain refusal reason.
TEST(ArchiveTest, FailureWithoutMessageStillHasAReason) {
    std::unique_ptr<archive, int (*)(archive*)> fresh(archive_read_new(), &archive_read_free);
    // A fresh handle has no error yet, so libarchive's message is null and archiveErrorText has to
    // supply its fallback.
    ASSERT_EQ(archive_error_string(fresh.get()), nullptr);
    EXPECT_EQ(archiveErrorText(fresh.get()), "unknown error");

    std::unique_ptr<archive, int (*)(archive*)> failed(archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(failed.get());
    // Opening a missing file fails with a message naming the path, which archiveErrorText passes
    // through.
    ASSERT_NE(archive_read_open_filename(failed.get(), "/nonexistent/kelvora.tar.gz", 4096), ARCHIVE_OK);
    EXPECT_NE(archiveErrorText(failed.get()).find("nonexistent"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::updater
