// An in-memory credential store for tests that don't need the desktop's keyring. Set
// `failure` to make every call fail with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/credential_store.h"

namespace tavilon::testing {

// Keeps one secret per (service, user) pair, so a second write to the same key replaces the first.
// `writes` counts only the writes that reached the map, which lets a test show that a refused save
// never touched the store.
class FakeCredentialStore : public CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<CredentialError> failure;
  int writes = 0;

  std::variant<std::string, CredentialError> read(const CredentialKey& key) override {
    // `failure` is checked before any lookup or counting in all three calls. A failing store
    // therefore leaves `entries` and `writes` unchanged.
    if (failure) return *failure;
    const auto it = entries.find({key.service, key.user});
    if (it == entries.end()) return CredentialError{CredentialFailure::kNoEntry, ""};
    return it->second;
  }

  std::optional<CredentialError> write(const CredentialKey& key, std::string_view secret) override {
    if (failure) return failure;
    ++writes;
    entries[{key.service, key.user}] = std::string(secret);
    return std::nullopt;
  }

  std::optional<CredentialError> remove(const CredentialKey& key) override {
    if (failure) return failure;
    // erase returns how many entries it removed, so 0 means the key was absent and reads as
    // kNoEntry.
    if (entries.erase({key.service, key.user}) == 0) {
      return CredentialError{CredentialFailure::kNoEntry, ""};
    }
    return std::nullopt;
  }
};

}  // namespace tavilon::testing
