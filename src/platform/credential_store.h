// One secret per (service, user) pair in the system's credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavilon {

enum class CredentialFailure {
  kNoEntry,   // nothing stored under the key
  kNoAccess,  // the store can't be reached or unlocked from this session
  kPlatform,  // any other refusal of the store
};

struct CredentialError {
  CredentialFailure failure = CredentialFailure::kPlatform;
  std::string message;  // the store's own text, empty for kNoEntry
};

struct CredentialKey {
  std::string service;
  std::string user;
};

// Calls are short blocking calls on the caller's thread; an implementation keeps no secret
// between calls.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual std::variant<std::string, CredentialError> read(const CredentialKey& key) = 0;
  // Replaces whatever was stored under the key.
  virtual std::optional<CredentialError> write(const CredentialKey& key,
                                               std::string_view secret) = 0;
  virtual std::optional<CredentialError> remove(const CredentialKey& key) = 0;
};

// The desktop's keyring (the Secret Service on Linux).
std::unique_ptr<CredentialStore> new_system_credential_store();

}  // namespace tavilon
