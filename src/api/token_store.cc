/*
 * Keeps the API token in a credential store under one fixed key, which token_key builds afresh for
 * each call. Loading turns a store error, invalid UTF-8 or blank text into none. Saving first
 * checks the token's UTF-16 size against the store's limit, then writes. Deleting counts a missing
 * entry as done. Store errors become sentences through error_text, and the forms without arguments
 * open a new system store on each call.
 */
#include "api/token_store.h"

#include <cstdint>
#include <variant>

#include "api/api.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace tavilon {
namespace {

// The largest secret the store takes: 1,280 UTF-16 code units.
constexpr size_t kMaxSecretUtf16Bytes = 2560;

CredentialKey token_key() { return {std::string(kTokenService), std::string(kTokenUser)}; }

std::string error_text(const CredentialError& error) {
  switch (error.failure) {
    case CredentialFailure::kNoEntry:
      return "No matching entry found in secure storage";
    case CredentialFailure::kNoAccess:
      return "Couldn't access platform secure storage: " + error.message;
    case CredentialFailure::kPlatform:
      break;
  }
  return "Platform secure storage failure: " + error.message;
}

// Code points beyond the Basic Multilingual Plane take two UTF-16 units.
size_t utf16_bytes(std::string_view utf8) {
  size_t units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<uint8_t>(ch);
    // Each byte that is not a continuation byte (10xxxxxx) starts a code point, and lead bytes
    // from 0xF0 start four-byte ones. For example, "é😀" is C3 A9 F0 9F 98 80: that gives 1 + 2
    // units, which is 6 bytes.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units * 2;
}

}  // namespace

std::optional<std::string> load_api_token(CredentialStore& store) {
  std::variant<std::string, CredentialError> read = store.read(token_key());
  auto* token = std::get_if<std::string>(&read);
  // Trimming only judges blankness; the untrimmed text is what is returned.
  if (token == nullptr || !is_valid_utf8(*token) || trim_unicode_space(*token).empty()) {
    return std::nullopt;
  }
  return std::move(*token);
}

Result<void> save_api_token(CredentialStore& store, std::string_view token) {
  if (utf16_bytes(token) > kMaxSecretUtf16Bytes) {
    return Error{
        "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 "
        "chars"};
  }
  if (const auto error = store.write(token_key(), token)) return Error{error_text(*error)};
  return {};
}

Result<void> delete_api_token(CredentialStore& store) {
  const auto error = store.remove(token_key());
  // Any other failure is reported, worded by error_text.
  if (error && error->failure != CredentialFailure::kNoEntry) return Error{error_text(*error)};
  return {};
}

std::optional<std::string> load_api_token() {
  return load_api_token(*new_system_credential_store());
}

Result<void> save_api_token(std::string_view token) {
  return save_api_token(*new_system_credential_store(), token);
}

Result<void> delete_api_token() { return delete_api_token(*new_system_credential_store()); }

}  // namespace tavilon
