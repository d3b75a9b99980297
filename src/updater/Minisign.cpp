/*
 * Reads minisign public keys and signatures and checks Ed25519 signatures with libsodium.
 * parsePublicKey and parseSignature accept either the file text or the base64 encoding of that
 * text, through fileText, lines and fromBase64. They split the decoded lines into key id, key or
 * signature bytes and trusted comment. verify and verifyFile first compare key ids, then check the
 * signature over the data, or over its BLAKE2b digest for prehashed signatures, and last the
 * global signature that binds the trusted comment. Each public entry point initialises libsodium
 * once before use.
 */
#include "updater/Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kelvora::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// std::call_once marks the flag done only when the lambda returns, so after a thrown failure a
// later call tries sodium_init again; the exception reaches the caller of the public function.
void initSodiumOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium could not be initialised");
        }
    });
}

// Only spaces, tabs, carriage returns and line feeds are removed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
    // Four base64 characters decode to at most three bytes, plus slack for an unpadded tail; the
    // 56-character key line, for instance, gets a 45-byte buffer for its 42 bytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, so embedded whitespace fails, and the decoder must consume the
    // whole text: anything trailing after valid base64 also gives nullopt.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Splits on line feeds and drops one trailing carriage return per line; a final line feed adds no
// empty line, but blank lines in between are kept. Example: "a\r\nb\n" gives {"a", "b"}.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out.push_back(line);
        if (eol == std::string_view::npos) {
            break;
        }
        text.remove_prefix(eol + 1);
    }
    return out;
}

/// The text itself when it looks like minisign file text, else its base64 decoding when that does.
std::optional<std::string> fileText(std::string_view text) {
    // Bare text is recognised by its "untrusted comment:" start; the base64 form is decoded,
    // tested the same way after trimming, and returned as decoded.
    text = trim(text);
    if (text.starts_with(kUntrusted)) {
        return std::string(text);
    }
    if (auto decoded = fromBase64(text)) {
        std::string s(decoded->begin(), decoded->end());
        if (trim(s).starts_with(kUntrusted)) {
            return s;
        }
    }
    return std::nullopt;
}

Result<PublicKey> decodeKeyLine(std::string_view line) {
    auto raw = fromBase64(trim(line));
    // A key decodes to 42 bytes: the two-byte algorithm "Ed", an 8-byte key id, then the 32-byte
    // Ed25519 public key.
    if (!raw || raw->size() != 42) {
        return Error{"invalid public key: expected the base64 text of a minisign public key"};
    }
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return Error{"invalid public key: unsupported signature algorithm"};
    }
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.keyId.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

/// Feeds a whole file through `chunk`; false when it cannot be read.
template <typename F>
bool readChunks(const std::filesystem::path& file, F&& chunk) {
    // The file is closed by fclose when the unique_ptr leaves scope, on every return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f) {
        return false;
    }
    std::vector<unsigned char> buffer(1u << 16);
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
        if (n > 0) {
            chunk(buffer.data(), n);
        }
        // A short read means end of file or an error, and ferror tells them apart; an empty file
        // gives true without calling chunk.
        if (n < buffer.size()) {
            return std::ferror(f.get()) == 0;
        }
    }
}

Result<void> verifyGlobal(const PublicKey& key, const Signature& signature) {
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // an altered comment fails here even when the file's own signature is valid.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return Error{"signature verification failed: the trusted comment's signature does not verify"};
    }
    return {};
}

Result<void> checkKeyId(const PublicKey& key, const Signature& signature) {
    // The ids are compared before any cryptography, so a signature made with another key gets a
    // message naming both ids.
    if (key.keyId != signature.keyId) {
        return Error{"signature verification failed: signed with key " + keyIdText(signature.keyId) +
                     ", expected key " + keyIdText(key.keyId)};
    }
    return {};
}

Result<void> verifyMessage(const PublicKey& key, const Signature& signature, const unsigned char* message,
                           std::size_t length) {
    // Both the message signature and the global signature must verify, in that order.
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
        return Error{"signature verification failed: the file does not match its signature"};
    }
    return verifyGlobal(key, signature);
}

}  // namespace

std::string keyIdText(const std::array<std::uint8_t, 8>& keyId) {
    // minisign prints the id as a little-endian 64-bit number.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are emitted from last to first in upper-case hex: an id stored as 01 02 03 04 05 06 07
    // 08 prints as "0807060504030201".
    for (auto it = keyId.rbegin(); it != keyId.rend(); ++it) {
        out += kHex[*it >> 4];
        out += kHex[*it & 0x0f];
    }
    return out;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
    initSodiumOnce();
    // In file form the key sits on the second line, after the untrusted comment; otherwise the
    // whole text is taken as a bare key line.
    if (auto file = fileText(text)) {
        auto all = lines(*file);
        if (all.size() < 2) {
            return Error{"invalid public key: the key line is missing"};
        }
        return decodeKeyLine(all[1]);
    }
    return decodeKeyLine(text);
}

Result<Signature> parseSignature(std::string_view text) {
    initSodiumOnce();
    auto file = fileText(text);
    if (!file) {
        return Error{"invalid signature: expected a minisign signature"};
    }
    auto all = lines(*file);
    // The lines are untrusted comment, signature line, trusted comment and global signature;
    // anything after the fourth is ignored.
    if (all.size() < 4 || !all[2].starts_with(kTrusted)) {
        return Error{"invalid signature: expected four lines with a trusted comment"};
    }
    auto raw = fromBase64(trim(all[1]));
    // The signature line decodes to 74 bytes: algorithm "Ed" (signs the data) or "ED" (signs its
    // BLAKE2b digest), an 8-byte key id and the 64-byte signature.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
        return Error{"invalid signature: unsupported or malformed signature line"};
    }
    Signature s;
    s.prehashed = (*raw)[1] == 'D';
    std::copy(raw->begin() + 2, raw->begin() + 10, s.keyId.begin());
    std::copy(raw->begin() + 10, raw->end(), s.signature.begin());
    // The trusted comment is kept exactly as written after the prefix, untrimmed, because the
    // global signature covers those bytes.
    s.trustedComment = std::string(all[2].substr(kTrusted.size()));
    auto global = fromBase64(trim(all[3]));
    if (!global || global->size() != 64) {
        return Error{"invalid signature: malformed global signature"};
    }
    std::copy(global->begin(), global->end(), s.globalSignature.begin());
    return s;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    initSodiumOnce();
    if (auto id = checkKeyId(key, signature); !id) {
        return id;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        // Unkeyed BLAKE2b at the 64-byte maximum digest length, the value a prehashed signature is
        // checked against.
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        return verifyMessage(key, signature, digest.data(), digest.size());
    }
    return verifyMessage(key, signature, bytes, data.size());
}

Result<void> verifyFile(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                        std::uintmax_t maxInMemory) {
    initSodiumOnce();
    if (auto id = checkKeyId(key, signature); !id) {
        return id;
    }
    const std::string unreadable = "cannot read " + file.string();
    // A prehashed signature lets the file stream through the hash in chunks, with no size limit.
    if (signature.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        if (!readChunks(file, [&](const unsigned char* p, std::size_t n) {
                crypto_generichash_update(&state, p, n);
            })) {
            return Error{unreadable};
        }
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        return verifyMessage(key, signature, digest.data(), digest.size());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        return Error{unreadable};
    }
    // Without prehashing the whole file must be in memory for the check, so maxInMemory caps it
    // before anything is read.
    if (size > maxInMemory) {
        return Error{"signature verification failed: file too large for a signature that is not prehashed"};
    }
    std::vector<unsigned char> all;
    // Reserving the reported size avoids reallocations while chunks are appended.
    all.reserve(static_cast<std::size_t>(size));
    if (!readChunks(file, [&](const unsigned char* p, std::size_t n) { all.insert(all.end(), p, p + n); })) {
        return Error{unreadable};
    }
    return verifyMessage(key, signature, all.data(), all.size());
}

}  // namespace kelvora::updater::minisign
