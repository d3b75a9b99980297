/*
 * Unpacks a gzip-compressed tar into a destination folder while refusing entries that could write
 * outside it. unpackTarGz reads each header with libarchive and checks its path and kind with
 * relativeComponents, linkStaysInside and insideFolder. It counts entries and bytes against
 * UnpackLimits, rewrites the path to an absolute one under the canonical destination, and copies
 * the data blocks to a disk writer. After the last entry, a walk of the unpacked folder follows
 * every symbolic link on disk, to catch chains that no single link text reveals. The first
 * offending entry returns an Error and leaves whatever was already written in place.
 */
#include "updater/Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::updater {
namespace {

using common::Error;

// Lets unique_ptr free the reader and the disk writer on every return path, including each early
// error return in unpackTarGz.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

/// The path's components with "." and empty ones dropped; nullopt-like empty result plus `ok` false
/// for absolute paths or ".." components.
bool relativeComponents(std::string_view path, std::vector<std::string_view>& out) {
    // An empty path counts as not relative, so an entry without a name is refused; components are
    // appended to `out`, which is not cleared. Example: "./a//b/./c" yields {"a", "b", "c"}, while
    // "a/../b" fails even though it would stay inside, since any ".." is refused.
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    // The <= lets a trailing slash produce one final empty part, which is dropped; the break at
    // npos ends the loop.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

/// True when a symbolic link at `entryPath` (inside the folder) pointing to `target` stays inside
/// the folder, following ".." lexically from the link's own folder.
bool linkStaysInside(const std::vector<std::string_view>& entry, std::string_view target) {
    // Absolute and empty targets are refused outright; depth counts folders below the root,
    // starting from the link's own folder.
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // Example: entry "a/b/l" has three parts, so depth starts at 2; the target "../../x" goes to
    // 1, then 0, then x brings it back to 1 and passes, while "../../../x" reaches -1 and is
    // refused.
    long depth = static_cast<long>(entry.size()) - 1;  // the link's folder
    std::size_t start = 0;
    while (start <= target.size()) {
        auto slash = target.find('/', start);
        std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The test runs at each "..", so a target that climbs above the root and comes back is
        // refused; this is text only, and links already on disk are not followed here.
        if (part == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

/// True when `path`, with every link on the way followed, lies inside `root` (a canonical path).
bool insideFolder(const std::filesystem::path& root, const std::filesystem::path& path) {
    // weakly_canonical resolves the existing part of the path through links on disk and keeps the
    // rest lexically; any error counts as outside. The prefix ends in "/", so a sibling such as
    // "/dest-other" does not pass for "/dest".
    std::error_code ec;
    const std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
    const std::string prefix = root.string() + "/";
    return !ec && (resolved == root.string() || resolved.starts_with(prefix));
}

// Builds the refusal message, naming the entry path as the archive wrote it.
Error refused(std::string_view path, std::string_view why) {
    return Error{"refused archive entry \"" + std::string(path) + "\": " + std::string(why)};
}

}  // namespace

std::string archiveErrorText(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

common::Result<void> unpackTarGz(const std::filesystem::path& archivePath,
                                 const std::filesystem::path& destination, const UnpackLimits& limits) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) {
        return Error{"libarchive could not be initialised"};
    }
    // Only gzip-filtered tar is recognised; other input fails when it is opened or read.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Defence in depth: libarchive refuses these itself as well, besides the checks below.
    // (Entries are written under the folder's absolute path, so absolute paths are refused above, not
    // by libarchive.)
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Reads the archive file in 64 KiB blocks.
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1u << 16) != ARCHIVE_OK) {
        return Error{"cannot open the archive: " + archiveErrorText(in.get())};
    }
    // Without links in the folder's own path, so that libarchive's symlink check looks only at what
    // the archive creates.
    std::error_code ec;
    // canonical fails when the destination does not exist, so the folder must be created first;
    // this resolved form is what every later prefix comparison uses.
    const std::filesystem::path canonicalRoot = std::filesystem::canonical(destination, ec);
    if (ec) {
        return Error{"cannot unpack into " + destination.string() + ": " + ec.message()};
    }
    const std::string root = canonicalRoot.string();
    // Both counters accumulate across the whole archive for the limit checks.
    std::uintmax_t total = 0;
    std::uintmax_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc != ARCHIVE_OK) {
            return Error{"the archive is damaged: " + archiveErrorText(in.get())};
        }
        // Counted before the path checks, so skipped "./" entries also count toward maxEntries.
        if (++entries > limits.maxEntries) {
            return Error{"the archive has more than " + std::to_string(limits.maxEntries) + " entries"};
        }
        const char* rawPath = archive_entry_pathname(entry);
        const std::string path = rawPath != nullptr ? rawPath : "";
        std::vector<std::string_view> parts;
        if (!relativeComponents(path, parts)) {
            return refused(path, "absolute path or \"..\"");
        }
        if (parts.empty()) {
            continue;  // "./" itself
        }
        // Hard link targets are archive-relative names. They are refused when empty or containing
        // "..", then resolved on disk against what is already unpacked, then rewritten to an
        // absolute path under the root so libarchive links to the right file.
        if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
            std::vector<std::string_view> linkParts;
            if (!relativeComponents(link, linkParts) || linkParts.empty()) {
                return refused(path, "hard link out of the folder");
            }
            const std::string target = root + "/" + link;
            if (!insideFolder(canonicalRoot, target)) {
                return refused(path, "hard link out of the folder");
            }
            archive_entry_set_hardlink(entry, target.c_str());
        } else {
            // Anything that is not a hard link must be a regular file, a folder or a symbolic
            // link.
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* target = archive_entry_symlink(entry);
                    // Symbolic link targets are judged lexically from the link's own folder using
                    // its cleaned components. Example: link "a/l" with target "../b" stays inside,
                    // while "../../b" is refused.
                    if (target == nullptr || !linkStaysInside(parts, target)) {
                        return refused(path, "symbolic link out of the folder");
                    }
                    break;
                }
                default:
                    return refused(path, "device, FIFO or socket");
            }
        }
        // Only entries whose header gives a positive size add to total, and the check comes before
        // writing, so the entry that crosses maxTotalBytes is refused before its data is unpacked.
        // Example: with the 1 GiB default, a 600 MiB file followed by a 500 MiB file fails at the
        // second.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            total += static_cast<std::uintmax_t>(archive_entry_size(entry));
            if (total > limits.maxTotalBytes) {
                return Error{"the archive expands past " + std::to_string(limits.maxTotalBytes) + " bytes"};
            }
        }
        // The written path is the archive's own text under the canonical root; relativeComponents
        // has already ruled out absolute paths and "..", so the joined path cannot climb out
        // lexically.
        archive_entry_set_pathname(entry, (root + "/" + path).c_str());
        // The mask 01777 keeps the permission bits and the sticky bit but clears set-user-id and
        // set-group-id (04000, 02000).
        archive_entry_set_perm(entry, archive_entry_perm(entry) & mode_t{01777});
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return Error{"cannot unpack \"" + path + "\": " + archiveErrorText(out.get())};
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        // Copies the entry's data block by block at the offsets libarchive reports; folders and
        // links end at once with ARCHIVE_EOF, and any other result than ARCHIVE_OK or ARCHIVE_EOF
        // counts as damage.
        while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                return Error{"cannot unpack \"" + path + "\": " + archiveErrorText(out.get())};
            }
        }
        if (rc != ARCHIVE_EOF) {
            return Error{"the archive is damaged: " + archiveErrorText(in.get())};
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return Error{"cannot unpack \"" + path + "\": " + archiveErrorText(out.get())};
        }
    }
    // Closing the disk writer completes work libarchive defers to the end, so its failure is
    // reported apart from any single entry.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return Error{"cannot finish unpacking: " + archiveErrorText(out.get())};
    }
    // Each link was checked on its own text; a chain of links can still lead out (a link to "." and
    // another through it to ".."), so every link is followed on disk once all exist.
    for (auto it = std::filesystem::recursive_directory_iterator(canonicalRoot, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // By default the iterator does not descend through links to folders, so each link is seen
        // as itself and resolved by insideFolder. An is_symlink error stops the loop through ec
        // and is reported below.
        if (it->is_symlink(ec) && !insideFolder(canonicalRoot, it->path())) {
            return refused(std::filesystem::relative(it->path(), canonicalRoot).string(),
                           "symbolic link out of the folder");
        }
    }
    if (ec) {
        return Error{"cannot check the unpacked folder: " + ec.message()};
    }
    return {};
}

}  // namespace kelvora::updater
