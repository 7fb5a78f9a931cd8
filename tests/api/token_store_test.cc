/*
 * Runs the token store's functions against FakeCredentialStore, reading and seeding the entry
 * under service "Tavilon" and user "tailscale-api-token" directly, and using `failure` to simulate
 * keyring errors. The tests cover untrimmed loading, blank or invalid text read as no token,
 * replacement on save, a length limit counted in UTF-16 units, the wording of failures, and
 * deleting a missing entry as success. The last test takes the real keyring path with an
 * unreachable session bus.
 */
#include "api/token_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/fake_credential_store.h"

namespace tavilon::testing {
namespace {

class TokenStoreTest : public ::testing::Test {
 protected:
  // Writes straight into the fake's map. This bypasses save_api_token and its checks and does not
  // count as a write.
  void store(std::string text) { keyring_.entries[{"Tavilon", "tailscale-api-token"}] = text; }
  std::optional<std::string> stored() {
    const auto it = keyring_.entries.find({"Tavilon", "tailscale-api-token"});
    if (it == keyring_.entries.end()) return std::nullopt;
    return it->second;
  }

  FakeCredentialStore keyring_;
};

TEST_F(TokenStoreTest, LoadGivesTheStoredTextUntrimmedOrNothingWhenBlank) {
  EXPECT_EQ(load_api_token(keyring_), std::nullopt);
  store(" \r\n\t\xE3\x80\x80");
  EXPECT_EQ(load_api_token(keyring_), std::nullopt);
  store(" tskey-api-abc\n");
  EXPECT_EQ(load_api_token(keyring_), " tskey-api-abc\n");
  // An invalid UTF-8 byte makes the stored value load as no token rather than as an error.
  store("tskey-\xFF");
  EXPECT_EQ(load_api_token(keyring_), std::nullopt) << "not text";
  keyring_.entries.clear();
  // Only the exact service and user pair is looked up, so a token under another service is not
  // found.
  keyring_.entries[{"Other", "tailscale-api-token"}] = "tskey-other";
  EXPECT_EQ(load_api_token(keyring_), std::nullopt);
}

TEST_F(TokenStoreTest, LoadReadsEveryStoreFailureAsNoToken) {
  store("tskey-api-abc");
  // Load turns each read failure into no token instead of reporting it, while save and delete
  // report their failures.
  for (const CredentialFailure failure :
       {CredentialFailure::kNoAccess, CredentialFailure::kPlatform}) {
    keyring_.failure = CredentialError{failure, "no bus"};
    EXPECT_EQ(load_api_token(keyring_), std::nullopt);
  }
}

TEST_F(TokenStoreTest, SaveReplacesTheEntry) {
  ASSERT_TRUE(save_api_token(keyring_, "tskey-api-first").ok());
  ASSERT_TRUE(save_api_token(keyring_, "tskey-api-second").ok());
  EXPECT_EQ(keyring_.entries.size(), 1u);
  EXPECT_EQ(stored(), "tskey-api-second");
  EXPECT_EQ(load_api_token(keyring_), "tskey-api-second");
}

TEST_F(TokenStoreTest, SaveRefusesMoreThan1280Utf16UnitsAndKeepsTheEarlierToken) {
  store("tskey-api-old");
  const std::string too_long = "tskey-" + std::string(1275, 'a');  // 1,281 units
  // The length is checked before any write, so the refused save leaves the old entry in place and
  // `writes` at 0.
  const Result<void> saved = save_api_token(keyring_, too_long);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(stored(), "tskey-api-old");
  EXPECT_EQ(keyring_.writes, 0);

  // 640 characters beyond the Basic Multilingual Plane fill the limit exactly.
  std::string astral;
  // Each 4-byte UTF-8 sequence here is one character taking two UTF-16 units, so 640 of them give
  // 1280 units, exactly the limit. One more ASCII character makes 1281, which is refused.
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x94\x91";
  EXPECT_TRUE(save_api_token(keyring_, astral).ok());
  EXPECT_FALSE(save_api_token(keyring_, astral + "a").ok());
}

TEST_F(TokenStoreTest, StoreFailuresReadAsTheirSentences) {
  struct Case {
    CredentialFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {CredentialFailure::kNoAccess,
       "Couldn't access platform secure storage: The name is not activatable"},
      {CredentialFailure::kPlatform,
       "Platform secure storage failure: The name is not activatable"},
  };
  // The old token is seeded so the end of the test can check that no failing save or delete
  // changed it.
  store("tskey-api-old");
  for (const Case& c : cases) {
    // Each failure kind gets its own prefix before the store's message, and save and delete word
    // it identically.
    keyring_.failure = CredentialError{c.failure, "The name is not activatable"};
    const Result<void> saved = save_api_token(keyring_, "tskey-api-new");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.text);
    const Result<void> deleted = delete_api_token(keyring_);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), c.text);
  }
  keyring_.failure.reset();
  EXPECT_EQ(stored(), "tskey-api-old");
}

TEST_F(TokenStoreTest, DeleteCountsAMissingEntryAsRemoved) {
  store("tskey-api-abc");
  EXPECT_TRUE(delete_api_token(keyring_).ok());
  EXPECT_EQ(stored(), std::nullopt);
  // The fake reports kNoEntry for the second delete, and the token store turns that into success.
  EXPECT_TRUE(delete_api_token(keyring_).ok());
}

// With no session bus the keyring can't be reached: every call says so and nothing crashes.
TEST(SystemTokenStoreTest, UnreachableKeyringGivesItsSentence) {
  // Points the session bus at a socket path that doesn't exist, overwriting any real address. Only
  // the prefix of each error is checked, since the rest is the platform's own message.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavilon-test-bus", 1);
  EXPECT_EQ(load_api_token(), std::nullopt);
  for (const Result<void>& result : {save_api_token("tskey-api-abc"), delete_api_token()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Couldn't access platform secure storage: ", 0), 0u)
        << result.error();
  }
}

}  // namespace
}  // namespace tavilon::testing
