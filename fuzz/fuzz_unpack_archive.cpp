// The archive unpacker on any bytes, into a fresh scratch folder each time. The first byte picks the
// form: odd, the rest is taken as the .tar.gz file itself; even, as a tar that is gzip-compressed here
// first (so that the fuzzer reaches the tar reader and the entry rules, not only the gzip checks).
// Outside the destination lies a sentinel file and folder: after every run they are unchanged (same
// contents, one link, nothing added next to them), and when the archive was accepted, every link
// inside the destination resolves inside it.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzInput.h"
#include "updater/Archive.h"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSentinel = "left alone";

std::string gzip(std::string_view tar) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fuzz::broken("zlib starts");
    }
    std::string out(deflateBound(&z, tar.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        fuzz::broken("zlib compresses");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// scratch/: archive.tar.gz, sentinel (a file), outside/ (a folder with a file), and dest/ (unpacked
/// into, removed again after each run).
struct Scratch {
    fs::path root = fs::temp_directory_path() / ("kelvora-fuzz-unpack-" + std::to_string(::getpid()));

    /// Modes of the sentinel file, folder and inner file as created.
    std::array<mode_t, 3> modes{};

    Scratch() {
        fs::remove_all(root);
        fs::create_directories(root / "outside");
        std::ofstream(root / "sentinel") << kSentinel;
        std::ofstream(root / "outside" / "inner") << kSentinel;
        modes = currentModes();
    }

    std::array<mode_t, 3> currentModes() const {
        std::array<mode_t, 3> out{};
        std::size_t i = 0;
        for (const fs::path& path : {root / "sentinel", root / "outside", root / "outside" / "inner"}) {
            struct stat info {};
            out.at(i++) = ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
        }
        return out;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void check() const {
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name != "archive.tar.gz" && name != "sentinel" && name != "outside") {
                fuzz::broken("nothing is written beside the destination");
            }
            ++entries;
        }
        std::size_t inside = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "outside")) {
            ++inside;
        }
        if (entries != 3 || inside != 1 || currentModes() != modes) {
            fuzz::broken("the scratch folder keeps its entries");
        }
        for (const fs::path& file : {root / "sentinel", root / "outside" / "inner"}) {
            struct stat info {};
            if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
                contents(file) != kSentinel) {
                fuzz::broken("the files outside the destination are unchanged and not linked");
            }
        }
    }
};

bool insideDestination(const fs::path& destination, const fs::path& path) {
    std::error_code ec;
    const std::string resolved = fs::weakly_canonical(path, ec).string();
    return !ec && (resolved == destination.string() || resolved.starts_with(destination.string() + "/"));
}

/// Folders unpacked without the owner's write or search bit: given them back, so that the folder
/// can be removed (as the updater's own clean-up of a refused archive does).
void makeRemovable(const fs::path& folder) {
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_symlink(ec) && entry.is_directory(ec)) {
            makeRemovable(entry.path());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    if (size == 0) {
        return 0;
    }
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    const fs::path archive = scratch.root / "archive.tar.gz";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        const std::string bytes = (data[0] & 1) != 0 ? std::string(rest) : gzip(rest);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path destination = scratch.root / "dest";
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directory(destination);
    // Small limits, so that the limit checks are reached too.
    const auto unpacked =
        updater::unpackTarGz(archive, destination, {.maxTotalBytes = 1 << 16, .maxEntries = 64});
    if (unpacked) {
        const fs::path canonical = fs::canonical(destination);
        for (auto it = fs::recursive_directory_iterator(canonical, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink(ec) && !insideDestination(canonical, it->path())) {
                fuzz::broken("an accepted archive's links stay inside the destination");
            }
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 && (info.st_mode & (S_ISUID | S_ISGID)) != 0) {
                fuzz::broken("set-id bits are never restored");
            }
        }
    } else if (unpacked.message().empty()) {
        fuzz::broken("a refused archive says why");
    }
    makeRemovable(destination);
    fs::remove_all(destination, ec);
    if (ec || fs::exists(destination)) {
        fuzz::broken("the destination can be removed again");
    }
    scratch.check();
    return 0;
}
