/*
 * Wraps libsodium for password hashing, random tokens, hex digests and equal-time comparison.
 * initializeCrypto must succeed before the other functions are used.
 */
#include "devservice/Crypto.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace kelvora::devservice {
namespace {

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string toHex(const unsigned char* data, std::size_t size) {
    // The extra byte holds the NUL that sodium_bin2hex writes; pop_back removes it. A 32-byte
    // digest gives 64 hex characters.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

std::array<unsigned char, crypto_generichash_BYTES> blake2b(std::string_view data) {
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash(out.data(), out.size(), bytesOf(data), data.size(), nullptr, 0);
    return out;
}

}  // namespace

common::Result<void> initializeCrypto() {
    // sodium_init returns 1 when libsodium is already initialized, so only a negative value is an
    // error and repeated calls succeed.
    if (sodium_init() < 0) {
        return common::Error{"libsodium could not be initialised"};
    }
    return common::success();
}

common::Result<std::string> hashPassword(std::string_view password) {
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return common::Error{"password hashing ran out of memory"};
    }
    return std::string(out.data());
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    // crypto_pwhash_str_verify reads the hash as a NUL-terminated string, so it is passed through
    // c_str().
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string randomToken(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // The encoded length includes room for the NUL terminator. Resizing at the first NUL keeps
    // only the text; 32 bytes give 43 URL-safe characters.
    const std::size_t encodedSize =
        sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string text(encodedSize, '\0');
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The raw bytes are wiped once their text form exists.
    sodium_memzero(raw.data(), raw.size());
    text.resize(text.find('\0'));
    return text;
}

std::string tokenDigest(std::string_view data) {
    const auto digest = blake2b(data);
    return toHex(digest.data(), digest.size());
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256(out.data(), bytesOf(data), data.size());
    return toHex(out.data(), out.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Both inputs are hashed to fixed-size digests first, so inputs of different lengths are still
    // compared over the same number of bytes by sodium_memcmp.
    const auto da = blake2b(a);
    const auto db = blake2b(b);
    return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace kelvora::devservice
