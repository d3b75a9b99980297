/*
 * Exercises SecretCredentialStore against the live secret service: each test writes, reads and
 * removes items keyed by a uuid and a Kind, through a store built on a fresh schema name. SetUp
 * reads an unknown uuid as a probe and hands the outcome to KELVORA_NEEDS_SERVICE, so the
 * remaining steps only run when the service answers. Every uuid a test uses comes from newUuid,
 * which records it, so TearDown can remove both kinds from both stores whatever the test did.
 * readOk turns a failed read into a test failure and returns the optional secret, so an absent
 * item compares equal to std::nullopt.
 */
#include "platform/secret/SecretCredentialStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret/GLibHandles.h"
#include "support/TestServices.h"

// Runs against the real secret service of the session (under scripts/with-test-services.sh: a private
// gnome-keyring). Every test uses a schema of its own and removes its items, so tests running side by
// side never see, or remove, each other's items.
namespace kelvora::platform {
namespace {

using Kind = ports::CredentialStore::Kind;

// Owns a GLib object returned by libsecret and hands it to glib::ObjectDeleter when the pointer
// goes out of scope.
template <typename T>
using ObjectPtr = std::unique_ptr<T, glib::ObjectDeleter>;

// The process id separates test programs running side by side, and a 64-bit draw from one
// generator, seeded once from std::random_device, separates calls within a process, giving names
// such as "test-4242-1234567890123".
std::string freshUuid() {
    static std::mt19937_64 random{std::random_device{}()};
    return "test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// Appends a fresh uuid to a fixed prefix, so every fixture instance in every process gets a schema
// name of its own.
std::string freshSchema() {
    return "ai.brantel.kelvora.test." + freshUuid();
}

class SecretCredentialStoreTest : public testing::Test {
protected:
    // A missing item still reads as ok, so only an unreachable or failing service stops the test
    // here, and the store's message is quoted in the text.
    void SetUp() override {
        auto probe = m_store.read(freshUuid(), Kind::Access);
        KELVORA_NEEDS_SERVICE(probe.ok(), "The secret service (" + (probe.ok() ? "" : probe.message()) + ")");
    }

    // Removes both kinds for every recorded uuid from both stores and ignores the results, since
    // most uuids never had all four items; it also runs after a failed ASSERT.
    void TearDown() override {
        for (SecretCredentialStore* store : {&m_store, &m_otherSchema}) {
            for (const std::string& uuid : m_uuids) {
                for (Kind kind : {Kind::Access, Kind::Refresh}) {
                    (void)store->remove(uuid, kind);
                }
            }
        }
    }

    // Records the uuid before returning it, so TearDown removes whatever a test wrote under it,
    // even when the test stops early.
    std::string newUuid() { return m_uuids.emplace_back(freshUuid()); }

    // A failed read is reported as a non-fatal failure and also yields std::nullopt, so the later
    // checks in the test still run.
    std::optional<std::string> readOk(const std::string& uuid, Kind kind) {
        auto result = m_store.read(uuid, kind);
        EXPECT_TRUE(result.ok()) << result.message();
        return result.ok() ? *result : std::nullopt;
    }

    // Declared before m_store so it is initialised first; m_store is built from it, and
    // StoresALabelledItemInTheDefaultCollection compares the item's xdg:schema attribute against
    // it.
    const std::string m_schema = freshSchema();
    SecretCredentialStore m_store{m_schema};
    /// Another application's items, or those of another data folder.
    SecretCredentialStore m_otherSchema{freshSchema()};
    // Every uuid handed out by newUuid, in order; TearDown walks this list.
    std::vector<std::string> m_uuids;
};

// A second write under the same uuid and kind replaces the secret, and a read after remove finds
// nothing.
TEST_F(SecretCredentialStoreTest, WritesReplacesAndRemovesAnItem) {
    const std::string uuid = newUuid();

    ASSERT_TRUE(m_store.write(uuid, Kind::Access, "first-token").ok());
    EXPECT_EQ(readOk(uuid, Kind::Access), "first-token");

    ASSERT_TRUE(m_store.write(uuid, Kind::Access, "second-token").ok());
    EXPECT_EQ(readOk(uuid, Kind::Access), "second-token");

    ASSERT_TRUE(m_store.remove(uuid, Kind::Access).ok());
    EXPECT_EQ(readOk(uuid, Kind::Access), std::nullopt);
}

// Reading and removing an item that was never written both succeed; the read yields std::nullopt.
TEST_F(SecretCredentialStoreTest, MissingItemReadsEmptyAndRemovesWithoutError) {
    const std::string uuid = newUuid();
    EXPECT_EQ(readOk(uuid, Kind::Refresh), std::nullopt);
    auto removed = m_store.remove(uuid, Kind::Refresh);
    EXPECT_TRUE(removed.ok()) << removed.message();
}

// The key is the pair of uuid and kind: removing first's access item leaves first's refresh item
// and second's items alone, and second's unwritten refresh item reads empty.
TEST_F(SecretCredentialStoreTest, ItemsAreKeyedByUuidAndKind) {
    const std::string first = newUuid();
    const std::string second = newUuid();
    ASSERT_TRUE(m_store.write(first, Kind::Access, "first-access").ok());
    ASSERT_TRUE(m_store.write(first, Kind::Refresh, "first-refresh").ok());
    ASSERT_TRUE(m_store.write(second, Kind::Access, "second-access").ok());

    EXPECT_EQ(readOk(first, Kind::Access), "first-access");
    EXPECT_EQ(readOk(first, Kind::Refresh), "first-refresh");
    EXPECT_EQ(readOk(second, Kind::Access), "second-access");
    EXPECT_EQ(readOk(second, Kind::Refresh), std::nullopt);

    ASSERT_TRUE(m_store.remove(first, Kind::Access).ok());
    EXPECT_EQ(readOk(first, Kind::Access), std::nullopt);
    EXPECT_EQ(readOk(first, Kind::Refresh), "first-refresh");
    EXPECT_EQ(readOk(second, Kind::Access), "second-access");
}

// removeAllExcept(kept) must delete every item of this schema whose uuid differs from kept,
// whatever its kind, including the stray uuid that only has a refresh item, while an item under
// the same uuid in another schema survives.
TEST_F(SecretCredentialStoreTest, RemoveAllExceptKeepsOneAccountAndLeavesOtherSchemasAlone) {
    const std::string kept = newUuid();
    const std::string replaced = newUuid();
    const std::string stray = newUuid();
    ASSERT_TRUE(m_store.write(kept, Kind::Access, "kept-access").ok());
    ASSERT_TRUE(m_store.write(kept, Kind::Refresh, "kept-refresh").ok());
    ASSERT_TRUE(m_store.write(replaced, Kind::Access, "replaced-access").ok());
    ASSERT_TRUE(m_store.write(replaced, Kind::Refresh, "replaced-refresh").ok());
    ASSERT_TRUE(m_store.write(stray, Kind::Refresh, "stray-refresh").ok());
    ASSERT_TRUE(m_otherSchema.write(replaced, Kind::Access, "other-schema-access").ok());

    auto removed = m_store.removeAllExcept(kept);
    ASSERT_TRUE(removed.ok()) << removed.message();
    EXPECT_EQ(readOk(kept, Kind::Access), "kept-access");
    EXPECT_EQ(readOk(kept, Kind::Refresh), "kept-refresh");
    for (const std::string& uuid : {replaced, stray}) {
        for (Kind kind : {Kind::Access, Kind::Refresh}) {
            EXPECT_EQ(readOk(uuid, kind), std::nullopt) << uuid << " " << ports::kindName(kind);
        }
    }
    auto other = m_otherSchema.read(replaced, Kind::Access);
    ASSERT_TRUE(other.ok()) << other.message();
    EXPECT_EQ(*other, "other-schema-access");

    // Nothing left to remove is no error; keeping a uuid without items removes every other one.
    EXPECT_TRUE(m_store.removeAllExcept(kept).ok());
    // newUuid yields a uuid with no items, so every remaining item of m_store goes, kept's
    // included, while the other schema's item still stays.
    auto none = m_store.removeAllExcept(newUuid());
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_EQ(readOk(kept, Kind::Access), std::nullopt);
    EXPECT_EQ(*m_otherSchema.read(replaced, Kind::Access), "other-schema-access");
}

// Round-trips an empty secret, a token-like string of over 4000 bytes, shell-special characters
// with a newline and a tab, and multibyte UTF-8 under one uuid, each write replacing the previous
// one.
TEST_F(SecretCredentialStoreTest, KeepsSecretsVerbatim) {
    const std::vector<std::string> secrets = {
        "",
        "eyJhbGciOiJIUzI1NiJ9." + std::string(4000, 'x') + ".c2lnbmF0dXJl",
        "spaces, 'quotes', \"double\", $(dollar) and\nnew lines\t",
        "Ünïcødé ✓ 令牌",
    };
    const std::string uuid = newUuid();
    for (const std::string& secret : secrets) {
        ASSERT_TRUE(m_store.write(uuid, Kind::Refresh, secret).ok());
        EXPECT_EQ(readOk(uuid, Kind::Refresh), secret);
    }
}

// Finds the item through a plain libsecret search on the uuid attribute and checks that it has the
// expected label, a kind attribute of "refresh", the fixture's schema as xdg:schema, and an object
// path under the default collection's path.
TEST_F(SecretCredentialStoreTest, StoresALabelledItemInTheDefaultCollection) {
    const std::string uuid = newUuid();
    ASSERT_TRUE(m_store.write(uuid, Kind::Refresh, "refresh-token").ok());

    // Look at the item as any other secret-service client sees it.
    GError* rawError = nullptr;
    // rawError is reused for every call; right after each call its error is handed to the
    // glib::ErrorPtr, which frees it and supplies the text for the failure message.
    ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &rawError));
    glib::ErrorPtr error(rawError);
    ASSERT_TRUE(service) << error->message;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &rawError));
    error.reset(rawError);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    // Copied into a std::string while the collection proxy is still alive, because the path is
    // compared at the end.
    const std::string collectionPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));

    glib::HashTablePtr query(g_hash_table_new(g_str_hash, g_str_equal));
    // The table only borrows the key and value pointers, so uuid must outlive the search; the
    // const_casts only satisfy the gpointer parameters.
    g_hash_table_insert(query.get(), const_cast<char*>("uuid"), const_cast<char*>(uuid.c_str()));
    // SECRET_SEARCH_ALL returns every match rather than only the first, so a duplicate item would
    // break the count of one below.
    glib::ObjectListPtr items(secret_service_search_sync(service.get(), nullptr, query.get(),
                                                         SECRET_SEARCH_ALL, nullptr, &rawError));
    error.reset(rawError);
    ASSERT_FALSE(error) << error->message;
    ASSERT_EQ(g_list_length(items.get()), 1U);

    auto* item = static_cast<SecretItem*>(items->data);
    std::unique_ptr<gchar, decltype(&g_free)> label(secret_item_get_label(item), &g_free);
    EXPECT_STREQ(label.get(), ("Kelvora refresh token (" + uuid + ")").c_str());
    glib::HashTablePtr attributes(secret_item_get_attributes(item));
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes.get(), "kind")), "refresh");
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes.get(), "xdg:schema")),
                 m_schema.c_str());
    const std::string itemPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // rfind starting at position 0 can only match at the start, so this is a prefix test: a path
    // such as "C/7" passes under the collection path "C".
    EXPECT_EQ(itemPath.rfind(collectionPath + "/", 0), 0U) << itemPath << " is not in " << collectionPath;
}

// Four threads each write and read back their own uuid five times through the one shared store;
// any failed call or mismatched secret counts against that thread's slot.
TEST_F(SecretCredentialStoreTest, ServesSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<std::string> uuids;
    for (int i = 0; i < kThreads; ++i) {
        uuids.push_back(newUuid());
    }
    // One counter per thread, written only by that thread, so the counters need no
    // synchronisation.
    std::vector<int> failures(kThreads, 0);
    {
        // The block ends the jthreads' lifetime, so they join before failures is compared.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop variable keeps changing; everything else is
            // captured by reference, which holds because the threads join inside this block.
            threads.emplace_back([&, t] {
                const auto index = static_cast<std::size_t>(t);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string secret = "token-" + std::to_string(t) + "-" + std::to_string(round);
                    auto written = m_store.write(uuids[index], Kind::Access, secret);
                    auto read = m_store.read(uuids[index], Kind::Access);
                    if (!written.ok() || !read.ok() || *read != secret) {
                        ++failures[index];
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace kelvora::platform
