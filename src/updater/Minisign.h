#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Result.h"

/// Verification of minisign signatures (Ed25519 through libsodium). Both signature kinds are
/// understood: "Ed" signs the file itself, "ED" signs its BLAKE2b-512 digest. A signature counts only
/// when its key id matches the public key's, the file signature verifies, and the global signature
/// over the file signature and the trusted comment verifies too.
namespace kelvora::updater::minisign {

using common::Error;
using common::Result;

struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    /// True for the prehashed kind ("ED").
    bool prehashed = false;
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    /// The text after "trusted comment: ", without the line break.
    std::string trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
};

/// Reads a public key given as the key line itself ("RWQ..."), as the text of a minisign
/// public-key file, or as the base64 text of such a file (the form the updater settings use).
Result<PublicKey> parsePublicKey(std::string_view text);

/// Reads a signature given as the text of a .minisig file or as the base64 text of one (the form
/// release manifests carry).
Result<Signature> parseSignature(std::string_view text);

/// Checks `signature` over `data` with `key`. Errors name the first check that failed.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

/// The same for a file's contents. A prehashed signature is checked while the file is read in
/// pieces; the other kind needs the whole file in memory, so files above `maxInMemory` bytes are
/// refused for it.
Result<void> verifyFile(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                        std::uintmax_t maxInMemory = 512u * 1024u * 1024u);

/// Hex text of a key id as minisign prints it (most significant byte first).
std::string keyIdText(const std::array<std::uint8_t, 8>& keyId);

}  // namespace kelvora::updater::minisign
