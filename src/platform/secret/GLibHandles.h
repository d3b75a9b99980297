#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>

/// Owners for the GLib handles the secret-service code holds.
namespace kelvora::platform::glib {

struct ErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

/// A list of GObjects, as libsecret's searches return it: the list and a reference to each.
struct ObjectListDeleter {
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListDeleter>;

}  // namespace kelvora::platform::glib
