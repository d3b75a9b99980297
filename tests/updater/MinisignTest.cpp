// The verifier against signatures made by the real minisign program.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"
#include "updater/Minisign.h"

namespace kelvora::updater::minisign {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, and the
// file is complete before anything reads it back.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string base64(const std::string& text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the
    // resize drops it. For example, 3 input bytes need 5 characters of space and leave 4.
    out.resize(out.size() - 1);
    return out;
}

int run(const std::string& command) {
    // Output is discarded to keep test logs quiet. The result is std::system's status, which is 0
    // when the command exits successfully.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

/// Two key pairs made by minisign, and a file signed with each kind by the first.
class MinisignTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every test shares the same keys and signatures in one
    // temporary folder held through the static pointer.
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        ASSERT_EQ(run("minisign -v"), 0) << "the minisign program is needed (apt package minisign)";
        for (const char* name : {"a", "b"}) {
            // -G makes a key pair, and -W leaves the secret key without a password so that no
            // prompt blocks the run.
            ASSERT_EQ(run("minisign -G -W -p " + (*dir / (std::string(name) + ".pub")).string() + " -s " +
                          (*dir / (std::string(name) + ".key")).string()),
                      0);
        }
        std::string payload;
        // A deterministic 100000-byte payload where byte i is i*7 mod 251; for example, byte 40 is
        // 280 - 251 = 29.
        for (int i = 0; i < 100000; ++i) {
            payload += static_cast<char>(i * 7 % 251);
        }
        writeFile(*dir / "file.bin", payload);
        // -t fixes the trusted comment the tests later expect. The same command with -l added
        // makes a legacy signature over the raw file instead of a prehashed one.
        const std::string sign = "minisign -S -s " + (*dir / "a.key").string() + " -m " +
                                 (*dir / "file.bin").string() + " -t 'timestamp:1 file:file.bin' -x ";
        ASSERT_EQ(run(sign + (*dir / "prehashed.minisig").string()), 0);
        ASSERT_EQ(run(sign + (*dir / "legacy.minisig").string() + " -l"), 0);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // A parse failure is recorded without stopping the test, and a default key is returned instead
    // of dereferencing an empty result.
    static PublicKey key(const char* name) {
        auto k = parsePublicKey(readFile(*dir / (std::string(name) + ".pub")));
        EXPECT_TRUE(k) << k.message();
        return k ? *k : PublicKey{};
    }
    // Each call reads the file again, so a test can alter its copy without affecting other tests.
    static std::string data() { return readFile(*dir / "file.bin"); }
    static std::string sig(const char* kind) { return readFile(*dir / (std::string(kind) + ".minisig")); }

    static test::TempDir* dir;
};

test::TempDir* MinisignTest::dir = nullptr;

TEST_F(MinisignTest, AcceptsBothKindsInEveryTextForm) {
    const PublicKey a = key("a");
    const std::string pubFile = readFile(*dir / "a.pub");
    // The key as file text, as the base64 text of the file (the settings' form), as the key line.
    for (const std::string& keyText : {pubFile, base64(pubFile), pubFile.substr(pubFile.find('\n') + 1)}) {
        auto parsed = parsePublicKey(keyText);
        ASSERT_TRUE(parsed) << parsed.message();
        EXPECT_EQ(parsed->keyId, a.keyId);
        EXPECT_EQ(parsed->key, a.key);
    }
    for (const char* kind : {"prehashed", "legacy"}) {
        SCOPED_TRACE(kind);
        // Each kind is checked as raw file text and as its base64, against both the data in memory
        // and the file on disk, and both paths must accept it.
        for (const std::string& text : {sig(kind), base64(sig(kind))}) {
            auto s = parseSignature(text);
            ASSERT_TRUE(s) << s.message();
            EXPECT_EQ(s->prehashed, std::string(kind) == "prehashed");
            EXPECT_EQ(s->trustedComment, "timestamp:1 file:file.bin");
            auto ok = verify(a, *s, data());
            EXPECT_TRUE(ok) << ok.message();
            auto okFile = verifyFile(a, *s, *dir / "file.bin");
            EXPECT_TRUE(okFile) << okFile.message();
        }
    }
}

TEST_F(MinisignTest, RefusesWrongKeyAndEveryFlippedByte) {
    for (const char* kind : {"prehashed", "legacy"}) {
        SCOPED_TRACE(kind);
        const std::string original = sig(kind);
        auto s = parseSignature(original);
        ASSERT_TRUE(s);

        // Key b carries another key id, so the refusal comes from the id check, and its message
        // names the expected key.
        auto wrongKey = verify(key("b"), *s, data());
        ASSERT_FALSE(wrongKey);
        EXPECT_NE(wrongKey.message().find("expected key"), std::string::npos) << wrongKey.message();
        // The other key with the signer's id: only the Ed25519 check can catch it.
        PublicKey impostor = key("b");
        impostor.keyId = key("a").keyId;
        EXPECT_FALSE(verify(impostor, *s, data()));

        std::string file = data();
        // Flips the lowest bit of the middle byte, byte 50000 of 100000.
        file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x01);
        EXPECT_FALSE(verify(key("a"), *s, file));
        writeFile(*dir / "flipped.bin", file);
        EXPECT_FALSE(verifyFile(key("a"), *s, *dir / "flipped.bin"));

        Signature badSig = *s;
        // Flips the top bit of one signature byte while leaving the file itself untouched.
        badSig.signature[10] ^= 0x80;
        EXPECT_FALSE(verify(key("a"), badSig, data()));

        // The trusted comment edited in the signature file: the file signature still holds, the
        // global one must not.
        std::string edited = original;
        // Both strings are 11 characters long, so the edit changes the comment without shifting
        // anything else in the signature text.
        edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
        auto tampered = parseSignature(edited);
        ASSERT_TRUE(tampered);
        auto result = verify(key("a"), *tampered, data());
        ASSERT_FALSE(result);
        EXPECT_NE(result.message().find("trusted comment"), std::string::npos) << result.message();

        Signature badGlobal = *s;
        badGlobal.globalSignature[0] ^= 0x01;
        EXPECT_FALSE(verify(key("a"), badGlobal, data()));
    }
}

TEST_F(MinisignTest, RejectsMalformedText) {
    EXPECT_FALSE(parsePublicKey("not a key"));
    EXPECT_FALSE(parsePublicKey(base64("untrusted comment: x\n")));
    EXPECT_FALSE(parseSignature("untrusted comment: x\nRWQ\n"));
    std::string noTrusted = sig("legacy");
    // The +1 keeps the newline. The 17 characters of the trusted-comment prefix are replaced with
    // a plain comment prefix, so the line is no longer recognised as trusted.
    noTrusted.replace(noTrusted.find("\ntrusted comment: ") + 1, 17, "comment: ");
    EXPECT_FALSE(parseSignature(noTrusted));
    EXPECT_FALSE(parseSignature(""));
}

}  // namespace
}  // namespace kelvora::updater::minisign
