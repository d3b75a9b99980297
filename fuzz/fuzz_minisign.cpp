// The minisign readers and the verification on any bytes. The input is cut into a key text, a
// signature text and the signed file's bytes: both readers run on their parts (and on the whole
// input); a parsed signature is checked over the file bytes, in memory and from a file. Then the same
// bytes are signed with a fixed key as minisign would sign them (both kinds): that signature must
// verify, and with one bit of the file, the signature or the trusted comment changed it must not.
#include <sodium.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "updater/Minisign.h"

using namespace kelvora;
namespace minisign = updater::minisign;

namespace {

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
}

/// A fixed key pair (from a fixed seed) in minisign's forms.
struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    std::array<unsigned char, 8> keyId = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string publicKeyText;

    Signer() {
        if (sodium_init() < 0) {
            fuzz::broken("libsodium starts");
        }
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
        std::vector<unsigned char> key = {'E', 'd'};
        key.insert(key.end(), keyId.begin(), keyId.end());
        key.insert(key.end(), publicKey.begin(), publicKey.end());
        publicKeyText = "untrusted comment: minisign public key 0807060504030201\n" + base64(key) + "\n";
    }

    std::string sign(std::string_view data, bool prehashed, const std::string& comment) const {
        std::vector<unsigned char> message(data.begin(), data.end());
        if (prehashed) {
            message.assign(crypto_generichash_BYTES_MAX, 0);
            crypto_generichash(message.data(), message.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        }
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey.data());
        std::vector<unsigned char> line = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
        line.insert(line.end(), keyId.begin(), keyId.end());
        line.insert(line.end(), signature.begin(), signature.end());
        std::vector<unsigned char> global(signature.begin(), signature.end());
        global.insert(global.end(), comment.begin(), comment.end());
        std::vector<unsigned char> globalSignature(crypto_sign_BYTES);
        crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(), secretKey.data());
        return "untrusted comment: signature from minisign secret key\n" + base64(line) +
               "\ntrusted comment: " + comment + "\n" + base64(globalSignature) + "\n";
    }
};

const std::filesystem::path& scratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelvora-fuzz-minisign-" + std::to_string(::getpid()));
    return path;
}

bool verifiesFromFile(const minisign::PublicKey& key, const minisign::Signature& signature,
                      std::string_view data) {
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return minisign::verifyFile(key, signature, scratchFile()).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    static const minisign::PublicKey fixedKey = *minisign::parsePublicKey(signer.publicKeyText);

    (void)minisign::parsePublicKey(fuzz::text(data, size));
    (void)minisign::parseSignature(fuzz::text(data, size));

    FuzzedDataProvider input(data, size);
    const bool prehashed = input.ConsumeBool();
    const std::string keyText = input.ConsumeRandomLengthString(256);
    const std::string signatureText = input.ConsumeRandomLengthString(1024);
    const std::string comment = input.ConsumeRandomLengthString(128);
    const std::string file = input.ConsumeRemainingBytesAsString();

    // Arbitrary texts: read, and a signature that reads is checked, whatever it says.
    auto key = minisign::parsePublicKey(keyText);
    auto signature = minisign::parseSignature(signatureText);
    if (signature) {
        const bool inMemory = minisign::verify(key ? *key : fixedKey, *signature, file).ok();
        if (inMemory != verifiesFromFile(key ? *key : fixedKey, *signature, file)) {
            fuzz::broken("a file verifies from disk exactly when it verifies in memory");
        }
        if (inMemory && signature->keyId != (key ? *key : fixedKey).keyId) {
            fuzz::broken("a signature of another key never verifies");
        }
    }

    // A real signature over the file bytes. A trusted comment holds one line only.
    if (comment.find_first_of("\r\n") != std::string::npos) {
        return 0;
    }
    const std::string real = signer.sign(file, prehashed, comment);
    auto parsed = minisign::parseSignature(real);
    if (!parsed || parsed->prehashed != prehashed || parsed->trustedComment != comment) {
        fuzz::broken("minisign's own signature text reads");
    }
    if (!minisign::verify(fixedKey, *parsed, file)) {
        fuzz::broken("a correct signature verifies");
    }
    if (!file.empty()) {
        std::string changed = file;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
        if (minisign::verify(fixedKey, *parsed, changed)) {
            fuzz::broken("a changed file does not verify");
        }
    }
    minisign::Signature otherComment = *parsed;
    otherComment.trustedComment += "x";
    if (minisign::verify(fixedKey, otherComment, file)) {
        fuzz::broken("a changed trusted comment does not verify");
    }
    minisign::Signature flipped = *parsed;
    flipped.signature[0] ^= 0x80;
    if (minisign::verify(fixedKey, flipped, file)) {
        fuzz::broken("a changed signature does not verify");
    }
    // The base64 form a manifest carries reads the same.
    std::vector<unsigned char> realBytes(real.begin(), real.end());
    auto fromManifest = minisign::parseSignature(base64(realBytes));
    if (!fromManifest || fromManifest->signature != parsed->signature ||
        fromManifest->trustedComment != parsed->trustedComment) {
        fuzz::broken("the base64 form of a signature reads as the text");
    }
    return 0;
}
