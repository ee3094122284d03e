// The master key in the user's Secret Service, through libsecret. The item is found by its
// attributes (service, account) with its secret loaded but without asking to unlock: a locked
// keyring gives no secret, which is an error here, never "not found", so no second key is made
// for an existing vault. A new key goes into the default keyring only when that keyring exists
// and is unlocked: the service opens the vault before it prints its address, so nothing here may
// wait for a person to create or unlock a keyring.
#include <libsecret/secret.h>

#include <memory>

#include "desktop/vault/key_store.h"

namespace qel::desktop::vault {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {KEY_SERVICE,
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectFree {
  void operator()(void* object) const { g_object_unref(object); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

Error from(GError* raw) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  return fail(error && error->message ? error->message : "Secret Service unavailable");
}

std::unique_ptr<GHashTable, HashTableFree> key_attributes() {
  std::unique_ptr<GHashTable, HashTableFree> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(KEY_SERVICE));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(KEY_ACCOUNT));
  return attributes;
}

Result<std::unique_ptr<SecretService, ObjectFree>> connect() {
  GError* error = nullptr;
  // A service object of our own, not the shared one, so nothing stays connected afterwards.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return from(error);
  return std::unique_ptr<SecretService, ObjectFree>(service);
}

class SecretServiceStore : public KeyStore {
 public:
  Result<std::optional<SecretBytes>> read() override {
    auto service = connect();
    if (!service) return service.error();
    GError* error = nullptr;
    auto attributes = key_attributes();
    std::unique_ptr<GList, ItemListFree> items(
        secret_service_search_sync(service->get(), key_schema(), attributes.get(),
                                   SECRET_SEARCH_LOAD_SECRETS, nullptr, &error));
    if (error) return from(error);
    if (!items) return std::optional<SecretBytes>();
    auto* item = static_cast<SecretItem*>(items->data);
    std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
    if (!value) return fail("Secret Service is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<SecretBytes>(
        SecretBytes(reinterpret_cast<const unsigned char*>(bytes), length));
  }

  Status create(const SecretBytes& key) override {
    // The Secret Service replaces an item with the same attributes silently, so look first;
    // the vault's lock keeps two services of this user from racing between look and store.
    auto existing = read();
    if (!existing) return existing.error();
    if (*existing) return {};
    auto service = connect();
    if (!service) return service.error();
    GError* error = nullptr;
    // Storing through the default alias would ask the keyring to create a missing default
    // keyring or to unlock it, both by prompting; the collection is looked up instead.
    std::unique_ptr<SecretCollection, ObjectFree> keyring(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) return from(error);
    if (!keyring) return fail("Secret Service has no default keyring");
    if (secret_collection_get_locked(keyring.get())) return fail("Secret Service is locked");
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                         static_cast<gssize>(key.size()), "application/octet-stream"));
    auto attributes = key_attributes();
    std::unique_ptr<SecretItem, ObjectFree> stored(secret_item_create_sync(
        keyring.get(), key_schema(), attributes.get(), "QEL Terminal vault key", value.get(),
        SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (!stored) return from(error);
    return {};
  }

  std::string protection() const override {
    return "AES-256-GCM at rest; master key in Secret Service";
  }
};

}  // namespace

std::unique_ptr<KeyStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace qel::desktop::vault
