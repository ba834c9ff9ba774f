#include "core/platform/secret/secret_service.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "core/base/scope.h"

namespace quorl::secret {

namespace {

using base::errorf;

// libsecret's synchronous calls each run a private main loop; one at a time keeps them simple.
std::mutex& libsecretMutex() {
  static std::mutex mu;
  return mu;
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "quorl.secret";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

using ErrorPtr = std::unique_ptr<GError, base::Deleter<g_error_free>>;
template <class T>
using Ref = std::unique_ptr<T, base::Deleter<g_object_unref>>;
using HashPtr = std::unique_ptr<GHashTable, base::Deleter<g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, base::Deleter<secret_value_unref>>;

// A list of items found by a search, released with it.
class ItemList {
 public:
  explicit ItemList(GList* l) : list_(l) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  GList* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  GList* list_;
};

Error failure(std::string_view op, std::string_view name, std::string_view why) {
  if (name.empty()) return errorf("secret-service: %s: %s", op, why);
  return errorf("secret-service: %s %s: %s", op, name, why);
}

Error failure(std::string_view op, std::string_view name, const GError* err) {
  return failure(op, name, err && err->message ? err->message : "unknown error");
}

// A locked keyring: the store cannot answer now, which is never the same as "not found".
Error lockedKeyring(std::string_view op, std::string_view name) {
  return errorf("secret-service: %s %s: %w: keyring is locked", op, name, Error(ErrStorageUnavailable));
}

Result<Ref<SecretService>> openService() {
  GError* raw = nullptr;
  SecretService* svc =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!svc) return failure("connect", "", err.get());
  return Ref<SecretService>(svc);
}

HashPtr attributes(const std::string& service, std::string_view name) {
  std::string account(name);
  return HashPtr(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

// Every item of the service and name, locked ones included (a plain lookup skips those silently).
Result<std::unique_ptr<ItemList>> search(SecretService* svc, const std::string& service, std::string_view name,
                                         bool loadSecrets, std::string_view op) {
  auto attrs = attributes(service, name);
  int flags = SECRET_SEARCH_ALL;
  if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  GList* found =
      secret_service_search_sync(svc, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, &raw);
  ErrorPtr err(raw);
  auto list = std::make_unique<ItemList>(found);
  if (err) return failure(op, name, err.get());
  return list;
}

bool anyLocked(const ItemList& items) {
  for (GList* l = items.get(); l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

using VariantPtr = std::unique_ptr<GVariant, base::Deleter<g_variant_unref>>;

// A property read from the service itself. The property caches of libsecret's objects are only refreshed by
// signals that its synchronous calls never dispatch, so on a kept session they would show how things were
// when first loaded: a keyring locked since would look unlocked.
Result<VariantPtr> readProperty(SecretService* svc, const char* path, const char* iface, const char* property,
                                std::string_view op, std::string_view name) {
  GDBusProxy* proxy = G_DBUS_PROXY(svc);
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  ErrorPtr err(raw);
  if (!reply) return failure(op, name, err.get());
  VariantPtr outer(reply);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  return VariantPtr(value);
}

Result<bool> collectionLocked(SecretService* svc, const char* path, std::string_view op, std::string_view name) {
  auto locked = readProperty(svc, path, "org.freedesktop.Secret.Collection", "Locked", op, name);
  if (!locked) return locked.error();
  if (!g_variant_is_of_type(locked->get(), G_VARIANT_TYPE_BOOLEAN)) return failure(op, name, "bad Locked property");
  return g_variant_get_boolean(locked->get()) != FALSE;
}

// Whether any collection of the service is locked. Some providers leave the items of a locked collection out
// of every search, so a search that finds nothing proves the item absent only while none is locked.
Result<bool> anyCollectionLocked(SecretService* svc, std::string_view op, std::string_view name) {
  auto paths = readProperty(svc, g_dbus_proxy_get_object_path(G_DBUS_PROXY(svc)), "org.freedesktop.Secret.Service",
                            "Collections", op, name);
  if (!paths) return paths.error();
  if (!g_variant_is_of_type(paths->get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    return failure(op, name, "bad Collections property");
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, paths->get());
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) {
    auto locked = collectionLocked(svc, path, op, name);
    if (!locked) return locked.error();
    if (*locked) return true;
  }
  return false;
}

// Nothing found: absent, unless a locked collection may be hiding it.
Error nothingFound(SecretService* svc, std::string_view op, std::string_view name) {
  auto locked = anyCollectionLocked(svc, op, name);
  if (!locked) return locked.error();
  return *locked ? lockedKeyring(op, name) : Error(ErrSecretNotFound);
}

Error deleteLocked(SecretService* svc, const std::string& service, std::string_view name) {
  auto items = search(svc, service, name, false, "delete");
  if (!items) return items.error();
  if ((*items)->empty()) {
    Error absent = nothingFound(svc, "delete", name);
    return absent.is(ErrSecretNotFound) ? Error() : absent;
  }
  if (anyLocked(**items)) return lockedKeyring("delete", name);
  for (GList* l = (*items)->get(); l; l = l->next) {
    GError* raw = nullptr;
    bool ok = secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok || err) return failure("delete", name, err.get());
  }
  // A service may answer a delete without removing anything: only a second search proves the item is gone.
  auto again = search(svc, service, name, false, "delete");
  if (!again) return again.error();
  if (!(*again)->empty()) return failure("delete", name, "item still present after delete");
  return Error();
}

Result<SecretBytes> getFrom(SecretService* svc, const std::string& service, std::string_view name) {
  auto items = search(svc, service, name, true, "get");
  if (!items) return items.error();
  if ((*items)->empty()) return nothingFound(svc, "get", name);
  if (anyLocked(**items)) return lockedKeyring("get", name);

  // Normally one item; should a copy linger elsewhere, the newest wins.
  SecretItem* best = nullptr;
  for (GList* l = (*items)->get(); l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (!best || secret_item_get_modified(item) > secret_item_get_modified(best)) best = item;
  }
  ValuePtr value(secret_item_get_secret(best));
  if (!value) return failure("get", name, "secret not loaded");
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  return SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
}

// The default keyring's object path, asked of the service itself; empty when it cannot say or has none.
std::string defaultCollectionPath(SecretService* svc) {
  GDBusProxy* proxy = G_DBUS_PROXY(svc);
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", SECRET_COLLECTION_DEFAULT),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return {};
  VariantPtr held(reply);
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  return std::string_view(path) == "/" ? std::string() : std::string(path);
}

// The usual case, one unlocked copy already in the default keyring, takes the new value in place: one write
// of the keyring instead of a delete and a create. False (nothing changed) whenever the case is not that
// simple or the service refuses, so that the full replacement below decides and reports.
bool replacedInPlace(SecretService* svc, const std::string& service, std::string_view name, SecretValue* value) {
  auto items = search(svc, service, name, false, "set");
  if (!items || (*items)->empty() || (*items)->get()->next) return false;
  auto* item = SECRET_ITEM((*items)->get()->data);
  if (secret_item_get_locked(item)) return false;
  const std::string home = defaultCollectionPath(svc);
  const std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  if (home.empty() || !path.starts_with(home + "/")) return false;
  GError* raw = nullptr;
  const bool ok = secret_item_set_secret_sync(item, value, nullptr, &raw);
  ErrorPtr err(raw);
  return ok && !err;
}

Error setIn(SecretService* svc, const std::string& service, std::string_view name, std::span<const uint8_t> value) {
  static const gchar kEmpty[1] = {0};
  const gchar* bytes = value.empty() ? kEmpty : reinterpret_cast<const gchar*>(value.data());
  ValuePtr secretValue(secret_value_new(bytes, static_cast<gssize>(value.size()), "application/octet-stream"));
  if (replacedInPlace(svc, service, name, secretValue.get())) return Error();

  // Replace means: every old copy gone first, then one new item in the default keyring.
  if (Error e = deleteLocked(svc, service, name)) return e;

  GError* raw = nullptr;
  Ref<SecretCollection> collection(
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return failure("set", name, err.get());
  if (!collection) return failure("set", name, "no default keyring");
  auto locked = collectionLocked(svc, g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), "set", name);
  if (!locked) return locked.error();
  if (*locked) return lockedKeyring("set", name);

  auto attrs = attributes(service, name);
  std::string label = "tessik " + std::string(name) + " (" + service + ")";
  raw = nullptr;
  Ref<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.get(), label.c_str(),
                                               secretValue.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  err.reset(raw);
  if (!item || err) return failure("set", name, err.get());
  return Error();
}

}  // namespace

SecretServiceStore::~SecretServiceStore() {
  if (!svc_) return;
  std::lock_guard lk(libsecretMutex());
  g_object_unref(svc_);
}

Result<SecretService*> SecretServiceStore::session() {
  if (svc_) return svc_;
  auto svc = openService();
  if (!svc) return svc.error();
  svc_ = svc->release();
  return svc_;
}

template <class R>
R SecretServiceStore::kept(R outcome) {
  Error err;
  if constexpr (std::is_same_v<R, Error>) {
    err = outcome;
  } else if (!outcome) {
    err = outcome.error();
  }
  if (err && !err.is(ErrSecretNotFound) && svc_) {
    g_object_unref(svc_);
    svc_ = nullptr;
  }
  return outcome;
}

Error SecretServiceStore::Connect() {
  std::lock_guard lk(libsecretMutex());
  auto svc = session();
  return svc ? Error() : svc.error();
}

Result<SecretBytes> SecretServiceStore::Get(std::string_view name) {
  std::lock_guard lk(libsecretMutex());
  auto svc = session();
  if (!svc) return svc.error();
  return kept(getFrom(*svc, service_, name));
}

Error SecretServiceStore::Set(std::string_view name, std::span<const uint8_t> value) {
  std::lock_guard lk(libsecretMutex());
  auto svc = session();
  if (!svc) return svc.error();
  return kept(setIn(*svc, service_, name, value));
}

Error SecretServiceStore::Delete(std::string_view name) {
  std::lock_guard lk(libsecretMutex());
  auto svc = session();
  if (!svc) return svc.error();
  return kept(deleteLocked(*svc, service_, name));
}

Backend SecretServiceBackend() {
  return Backend{std::string(kSecretServiceBackendName),
                 [](const std::string& service, const std::filesystem::path&) -> Result<std::shared_ptr<SecretStore>> {
                   auto store = std::make_shared<SecretServiceStore>(service);
                   if (Error e = store->Connect()) return e;
                   return std::shared_ptr<SecretStore>(std::move(store));
                 }};
}

}  // namespace quorl::secret
