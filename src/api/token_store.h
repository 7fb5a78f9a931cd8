// The administration API token in the credential store: one entry, service "Tavilon" and
// user "tailscale-api-token". The token is kept nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "records/result.h"

namespace tavilon {

inline constexpr std::string_view kTokenService = "Tavilon";
inline constexpr std::string_view kTokenUser = "tailscale-api-token";

// The stored text as it is (not trimmed), or nothing when there is no entry, it can't be
// read, or it is blank. Never fails.
std::optional<std::string> load_api_token(CredentialStore& store);
// Replaces any earlier token. The error is the store's sentence.
Result<void> save_api_token(CredentialStore& store, std::string_view token);
// A missing entry counts as removed.
Result<void> delete_api_token(CredentialStore& store);

// The same on the system keyring.
std::optional<std::string> load_api_token();
Result<void> save_api_token(std::string_view token);
Result<void> delete_api_token();

}  // namespace tavilon
