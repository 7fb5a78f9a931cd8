// The credential store on the freedesktop Secret Service through libsecret. An item carries
// the attributes "service" and "user" and lives in the default collection.
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.h"

namespace tavilon {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "io.tavilon.Tavilon.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GHashTable of the key's attributes.
class Attributes {
 public:
  explicit Attributes(const CredentialKey& key)
      : table_(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), g_strdup(key.service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("user"), g_strdup(key.user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Takes ownership of the GError.
CredentialError to_credential_error(GError* error) {
  // A bus that can't be reached, a missing Secret Service or a locked collection all mean
  // the store isn't available to this session.
  const bool no_access = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
                         (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  CredentialError out{no_access ? CredentialFailure::kNoAccess : CredentialFailure::kPlatform,
                      error->message != nullptr ? error->message : ""};
  g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::variant<std::string, CredentialError> read(const CredentialKey& key) override {
    const Attributes attributes(key);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(credential_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return to_credential_error(error);
    }
    if (value == nullptr) return CredentialError{CredentialFailure::kNoEntry, ""};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string secret(data != nullptr ? data : "", data != nullptr ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  std::optional<CredentialError> write(const CredentialKey& key, std::string_view secret) override {
    const Attributes attributes(key);
    // The binary form keeps every byte; the text form would stop at a NUL.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = key.service + ": " + key.user;
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(
        credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
        nullptr, &error);
    secret_value_unref(value);
    if (error != nullptr) return to_credential_error(error);
    if (!stored) return CredentialError{CredentialFailure::kPlatform, "the item was not stored"};
    return std::nullopt;
  }

  std::optional<CredentialError> remove(const CredentialKey& key) override {
    const Attributes attributes(key);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return to_credential_error(error);
    if (!removed) return CredentialError{CredentialFailure::kNoEntry, ""};
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> new_system_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tavilon
