#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Result.h"

/// Password hashing, random tokens and digests (libsodium). Every function is thread-safe once
/// `initializeCrypto` has succeeded.
namespace kelvora::devservice {

/// Initialises libsodium; safe to call more than once. Fails when no entropy source is available.
common::Result<void> initializeCrypto();

/// A salted Argon2id hash with libsodium's interactive limits, as a self-describing text.
common::Result<std::string> hashPassword(std::string_view password);

/// Whether `password` matches a text made by `hashPassword`; false for any malformed hash.
bool verifyPassword(const std::string& hash, std::string_view password);

/// `bytes` random bytes as unpadded base64url text.
std::string randomToken(std::size_t bytes = 32);

/// BLAKE2b-256 of `data` as lower-case hex: how tokens are stored, so the file holds no usable secret.
std::string tokenDigest(std::string_view data);

/// SHA-256 of `data` as lower-case hex.
std::string sha256Hex(std::string_view data);

/// Equality that takes the same time whatever the contents (both sides are hashed first, so the
/// length of the secret does not leak either).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelvora::devservice
