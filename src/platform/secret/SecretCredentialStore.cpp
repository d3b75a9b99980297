#include "platform/secret/SecretCredentialStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/secret/GLibHandles.h"

namespace kelvora::platform {
namespace {

constexpr std::string_view kUnavailable = "Credential store unavailable: ";

/// Secrets as libsecret hands them out: in non-pageable memory, wiped when freed.
struct SecretTextDeleter {
    void operator()(gchar* text) const noexcept { secret_password_free(text); }
};
using SecretTextPtr = std::unique_ptr<gchar, SecretTextDeleter>;

SecretSchema makeSchema(const std::string& name) {
    SecretSchema schema{};
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"uuid", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

/// The attributes of the items of `uuid`: of one kind, or of both without `kind`.
glib::HashTablePtr makeAttributes(std::string_view uuid, std::optional<ports::CredentialStore::Kind> kind) {
    glib::HashTablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("uuid"), g_strndup(uuid.data(), uuid.size()));
    if (kind) {
        const std::string_view kindText = ports::kindName(*kind);
        g_hash_table_insert(attributes.get(), g_strdup("kind"), g_strndup(kindText.data(), kindText.size()));
    }
    return attributes;
}

std::string makeLabel(std::string_view uuid, ports::CredentialStore::Kind kind) {
    std::string label = "Kelvora ";
    label += ports::kindName(kind);
    label += " token (";
    label += uuid;
    label += ')';
    return label;
}

std::string describe(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) {
        return std::to_string(timeout.count() / 1000) + " s";
    }
    return std::to_string(timeout.count()) + " ms";
}

/// Cancels `cancellable` when the call it guards has not finished within `timeout`. The watcher
/// thread ends as soon as this object is destroyed, so a finished call never waits for the timer.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : m_thread([this, cancellable, timeout](const std::stop_token& stop) {
              std::unique_lock lock(m_mutex);
              m_wake.wait_for(lock, stop, timeout, [] { return false; });
              if (!stop.stop_requested()) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() = default;  // std::jthread requests the stop and joins

private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_thread;  // last: starts once the members above exist
};

/// Runs one blocking libsecret call `call(cancellable, &error)` under a deadline; returns the failure
/// as an Error, or nothing when the call succeeded.
template <typename Call>
std::optional<common::Error> runGuarded(std::chrono::milliseconds timeout, Call&& call) {
    glib::CancellablePtr cancellable(g_cancellable_new());
    GError* rawError = nullptr;
    {
        Deadline deadline(cancellable.get(), timeout);
        std::forward<Call>(call)(cancellable.get(), &rawError);
    }
    glib::ErrorPtr error(rawError);
    if (!error) {
        return std::nullopt;
    }
    // Only deadlines cancel calls. A bus connection whose set-up was given up keeps reporting that
    // cancellation to later calls of this process, so the same text covers those too.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return common::Error{std::string(kUnavailable) + "the secret service did not answer within " +
                             describe(timeout)};
    }
    return common::Error{std::string(kUnavailable) + error->message};
}

}  // namespace

SecretCredentialStore::SecretCredentialStore(std::string schemaName, std::chrono::milliseconds timeout)
    : m_schemaName(std::move(schemaName)), m_timeout(timeout) {}

common::Result<std::optional<std::string>> SecretCredentialStore::read(std::string_view uuid, Kind kind) {
    std::lock_guard lock(m_mutex);
    const SecretSchema schema = makeSchema(m_schemaName);
    const glib::HashTablePtr attributes = makeAttributes(uuid, kind);
    SecretTextPtr secret;
    auto failure = runGuarded(m_timeout, [&](GCancellable* cancellable, GError** error) {
        secret.reset(secret_password_lookupv_sync(&schema, attributes.get(), cancellable, error));
    });
    if (failure) {
        return std::move(*failure);
    }
    if (!secret) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{std::string(secret.get())};
}

common::Result<void> SecretCredentialStore::write(std::string_view uuid, Kind kind, std::string_view secret) {
    std::lock_guard lock(m_mutex);
    const SecretSchema schema = makeSchema(m_schemaName);
    const glib::HashTablePtr attributes = makeAttributes(uuid, kind);
    const std::string label = makeLabel(uuid, kind);
    const std::string text(secret);  // libsecret wants a terminated string
    // Storing an item whose attributes match an existing one replaces that item.
    auto failure = runGuarded(m_timeout, [&](GCancellable* cancellable, GError** error) {
        secret_password_storev_sync(&schema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    text.c_str(), cancellable, error);
    });
    if (failure) {
        return std::move(*failure);
    }
    return common::success();
}

common::Result<void> SecretCredentialStore::remove(std::string_view uuid, Kind kind) {
    std::lock_guard lock(m_mutex);
    const SecretSchema schema = makeSchema(m_schemaName);
    const glib::HashTablePtr attributes = makeAttributes(uuid, kind);
    // FALSE without an error means that no item matched, which is no failure here.
    auto failure = runGuarded(m_timeout, [&](GCancellable* cancellable, GError** error) {
        secret_password_clearv_sync(&schema, attributes.get(), cancellable, error);
    });
    if (failure) {
        return std::move(*failure);
    }
    return common::success();
}

common::Result<void> SecretCredentialStore::removeAllExcept(std::string_view uuid) {
    std::lock_guard lock(m_mutex);
    const SecretSchema schema = makeSchema(m_schemaName);
    // Every item of this schema, whatever its attributes; their secrets are not loaded.
    const glib::HashTablePtr any(g_hash_table_new(g_str_hash, g_str_equal));
    glib::ObjectListPtr items;
    auto failure = runGuarded(m_timeout, [&](GCancellable* cancellable, GError** error) {
        items.reset(secret_password_searchv_sync(&schema, any.get(), SECRET_SEARCH_ALL, cancellable, error));
    });
    if (failure) {
        return std::move(*failure);
    }
    std::set<std::string, std::less<>> others;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        const glib::HashTablePtr attributes(
            secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data)));
        const auto* itemUuid = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "uuid"));
        if (itemUuid != nullptr && std::string_view(itemUuid) != uuid) {
            others.emplace(itemUuid);
        }
    }
    for (const std::string& other : others) {
        const glib::HashTablePtr attributes = makeAttributes(other, std::nullopt);
        failure = runGuarded(m_timeout, [&](GCancellable* cancellable, GError** error) {
            secret_password_clearv_sync(&schema, attributes.get(), cancellable, error);
        });
        if (failure) {
            return std::move(*failure);
        }
    }
    return common::success();
}

}  // namespace kelvora::platform
