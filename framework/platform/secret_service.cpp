/*
 * Implements the credential store over libsecret with synchronous calls. Each operation first
 * refuses names that hold a NUL byte, builds an attribute table for the pair, and searches the
 * service for matching items, unlocking them on the way. get reads the first item's secret, set
 * overwrites the first match or stores a new item in the default collection, and remove deletes
 * every match. GLib errors become NoStorageAccess or PlatformFailure according to their domain and
 * code.
 */
#include "framework/platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <optional>
#include <string>

namespace velmora::fw::platform {
namespace {

using Kind = StoreError::Kind;

// The schema names two string attributes. With DONT_MATCH_NAME, searches match items by these
// attributes alone, whatever schema name the items were stored under.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.velmora.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Errors meaning the store cannot be reached or used (locked, no service on the bus, access
// denied, connection closed, read-only, not found) count as storage access failures; every other
// error counts as a platform failure.
bool storage_error(const GError* e) {
  if (e->domain == SECRET_ERROR)
    return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (e->domain == G_DBUS_ERROR) switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  if (e->domain == G_IO_ERROR)
    return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_PERMISSION_DENIED ||
           e->code == G_IO_ERROR_READ_ONLY || e->code == G_IO_ERROR_NOT_FOUND;
  return false;
}

// Takes ownership of `e`.
StoreError from_gerror(GError* e) {
  StoreError out{storage_error(e) ? Kind::NoStorageAccess : Kind::PlatformFailure, {}};
  // The remote-error prefix is removed, so the description holds only the service's own message.
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  out.description = e->message ? e->message : "unknown error";
  g_error_free(e);
  return out;
}

// The attribute table of one pair; the strings must outlive it.
struct Attributes {
  // The table points into these two strings, so they are declared before it and must not move;
  // that is why copying is deleted.
  std::string service, account;
  GHashTable* table;
  Attributes(std::string_view s, std::string_view a)
      : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct ItemList {
  GList* items = nullptr;
  // When the search result goes out of scope, this frees the list and drops the reference it holds
  // on each item.
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

struct SecretServiceStore::Impl {
  SecretService* service = nullptr;
  ~Impl() {
    if (service) g_object_unref(service);
  }

  // The unlocked items of the pair, unlocking them as needed.
  StoreResult<std::monostate> find(const Attributes& attrs, bool load_secrets, ItemList& out) {
    GError* err = nullptr;
    // SEARCH_ALL returns every match rather than only the first, and SEARCH_UNLOCK tries to unlock
    // the locked ones.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    out.items = secret_service_search_sync(service, schema(), attrs.table,
                                           static_cast<SecretSearchFlags>(flags), nullptr, &err);
    if (err) return from_gerror(err);
    // An empty list with no error means the pair has no item.
    if (!out.items) return StoreError{Kind::NoEntry, {}};
    // An item that is still locked after the unlock attempt is refused rather than read.
    for (GList* l = out.items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        return StoreError{Kind::NoStorageAccess, "the item is locked"};
    return std::monostate{};
  }

  // The default collection, unlocked.
  StoreResult<std::string> default_collection() {
    GError* err = nullptr;
    SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) return from_gerror(err);
    if (!c) return StoreError{Kind::NoStorageAccess, "there is no default collection"};
    // The object path is copied before the collection is released, because the path is what the
    // store call later takes.
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c));
    if (secret_collection_get_locked(c)) {
      GList* objects = g_list_append(nullptr, c);
      // The call returns how many objects it unlocked. A result of zero with no error leaves the
      // collection locked.
      gint unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &err);
      g_list_free(objects);
      if (err) {
        g_object_unref(c);
        return from_gerror(err);
      }
      if (unlocked == 0) {
        g_object_unref(c);
        return StoreError{Kind::NoStorageAccess, "the default collection is locked"};
      }
    }
    g_object_unref(c);
    return path;
  }
};

SecretServiceStore::SecretServiceStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretServiceStore::~SecretServiceStore() = default;

StoreResult<std::shared_ptr<SecretServiceStore>> SecretServiceStore::open() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (err) {
    StoreError e = from_gerror(err);
    // Any failure to open the service is reported as NoStorageAccess, whatever its domain.
    e.kind = Kind::NoStorageAccess;
    return e;
  }
  if (!service) return StoreError{Kind::NoStorageAccess, "the Secret Service is not available"};
  auto impl = std::make_unique<Impl>();
  impl->service = service;
  return std::make_shared<SecretServiceStore>(std::move(impl));
}

// Secret Service attributes are C strings: a name holding a NUL byte would be
// cut there and reach the item of its prefix, so such names are refused.
static std::optional<StoreError> refuse_nul(std::string_view service, std::string_view account) {
  if (service.find('\0') == std::string_view::npos && account.find('\0') == std::string_view::npos)
    return std::nullopt;
  return StoreError{StoreError::Kind::PlatformFailure,
                    "the Secret Service cannot hold a name with a NUL character"};
}

StoreResult<std::string> SecretServiceStore::get(std::string_view service,
                                                 std::string_view account) {
  if (auto refused = refuse_nul(service, account)) return *refused;
  Attributes attrs(service, account);
  ItemList items;
  // When several items match, only the first one is read.
  if (auto st = impl_->find(attrs, true, items); !st) return st.error();
  SecretItem* item = SECRET_ITEM(items.items->data);
  SecretValue* value = secret_item_get_secret(item);
  // If the search did not load the secret, it is fetched with a separate call.
  if (!value) {
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &err)) return from_gerror(err);
    value = secret_item_get_secret(item);
    if (!value) return StoreError{Kind::PlatformFailure, "the item holds no secret"};
  }
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // A null data pointer gives an empty string. Exactly len bytes are copied, so NUL bytes inside
  // the secret survive.
  std::string out(data ? data : "", data ? len : 0);
  // get_secret returns a reference that the caller must drop.
  secret_value_unref(value);
  return out;
}

StoreStatus SecretServiceStore::set(std::string_view service, std::string_view account,
                                    std::string_view data) {
  if (auto refused = refuse_nul(service, account)) return *refused;
  Attributes attrs(service, account);
  // The value is created before the search, and each path below unrefs it.
  SecretValue* value =
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* err = nullptr;
  ItemList items;
  auto found = impl_->find(attrs, false, items);
  // An existing item keeps its label and only has its secret replaced; only the first match is
  // updated.
  if (found) {
    secret_item_set_secret_sync(SECRET_ITEM(items.items->data), value, nullptr, &err);
  } else if (found.error().kind != Kind::NoEntry) {
    secret_value_unref(value);
    return found.error();
  } else {
    auto collection = impl_->default_collection();
    if (!collection) {
      secret_value_unref(value);
      return collection.error();
    }
    // Example: account "user" under service "mail" gives the label "user (mail)".
    std::string label = attrs.account + " (" + attrs.service + ")";
    secret_service_store_sync(impl_->service, schema(), attrs.table, collection.value().c_str(),
                              label.c_str(), value, nullptr, &err);
  }
  secret_value_unref(value);
  if (err) return from_gerror(err);
  return std::monostate{};
}

StoreStatus SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto refused = refuse_nul(service, account)) return *refused;
  Attributes attrs(service, account);
  ItemList items;
  if (auto st = impl_->find(attrs, false, items); !st) return st.error();
  // Every matching item is deleted in turn. The first failure stops the loop and is returned, and
  // the remaining items stay in place.
  for (GList* l = items.items; l; l = l->next) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err)) return from_gerror(err);
  }
  return std::monostate{};
}

}  // namespace velmora::fw::platform
