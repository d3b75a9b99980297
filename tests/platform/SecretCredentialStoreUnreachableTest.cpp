/*
 * Checks that SecretCredentialStore fails every call with a readable message when the session bus
 * cannot be used. In one test the bus address names a path where nothing listens. In the other, a
 * socket accepts connections but never replies, and the store's timeout must end the wait. Each
 * test sets DBUS_SESSION_BUS_ADDRESS through a scoped environment change before it builds the
 * store, and expectEveryCallFails then runs read, write and remove in turn.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/secret/SecretCredentialStore.h"
#include "support/TempDir.h"
#include "support/TestServices.h"

// A separate program from SecretCredentialStoreTest: the session bus connection is made once per
// process, so these tests must point DBUS_SESSION_BUS_ADDRESS elsewhere before anything connects.
namespace kelvora::platform {
namespace {

using Kind = ports::CredentialStore::Kind;

/// A Unix socket that accepts connections but never says a word, like a hung bus.
class SilentSocket {
public:
    // m_ok is true only when socket, bind and listen all succeed; the socket is never accepted on
    // or read from, so a client's connect completes through the backlog of 8 while its handshake
    // gets no answer.
    explicit SilentSocket(const std::filesystem::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof(address.sun_path)));
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(m_fd, 8) == 0;
    }
    // Closes the descriptor only when socket() succeeded.
    ~SilentSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Copying is deleted so that two objects never close the same descriptor.
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = false;
};

// ASSERT_FALSE returns from this helper only, so a call that unexpectedly succeeds skips the
// remaining checks here; the write's message must also not echo the secret it was given.
void expectEveryCallFails(SecretCredentialStore& store, const std::string& expectedText) {
    auto read = store.read("some-user", Kind::Access);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.message().find(expectedText), std::string::npos) << read.message();

    auto written = store.write("some-user", Kind::Access, "do-not-leak-this-secret");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.message().find(expectedText), std::string::npos) << written.message();
    EXPECT_EQ(written.message().find("do-not-leak-this-secret"), std::string::npos) << written.message();

    auto removed = store.remove("some-user", Kind::Refresh);
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.message().find(expectedText), std::string::npos) << removed.message();
}

TEST(SecretCredentialStoreUnreachableTest, FailsClearlyWhenNoBusListens) {
    test::TempDir dir;
    // The path lies in a fresh temporary folder, so nothing listens there and connecting fails at
    // once.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    SecretCredentialStore store("ai.brantel.kelvora");
    expectEveryCallFails(store, "Credential store unavailable: ");
}

TEST(SecretCredentialStoreUnreachableTest, GivesUpOnABusThatNeverAnswers) {
    test::TempDir dir;
    SilentSocket silent(dir / "silent-bus");
    ASSERT_TRUE(silent.ok()) << std::strerror(errno);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "silent-bus").string());
    // A 300 ms timeout keeps the test short; the expected message quotes that figure, so the two
    // must change together.
    SecretCredentialStore store("ai.brantel.kelvora", std::chrono::milliseconds(300));
    expectEveryCallFails(store,
                         "Credential store unavailable: the secret service did not answer within 300 ms");
}

}  // namespace
}  // namespace kelvora::platform
