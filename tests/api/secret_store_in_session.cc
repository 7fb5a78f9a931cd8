// The token store against a real Secret Service. Run only through run_in_keyring_session.sh,
// which gives the test a session bus and an unlocked keyring of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <variant>
#include <vector>

#include "api/token_store.h"

namespace tavilon {
namespace {

// The label and two attributes of one keyring item, copied into owned strings so they outlive the
// libsecret objects that items_of_service frees.
struct ItemFacts {
  std::string label;
  std::string service;
  std::string user;
};

// Every item of the keyring that carries our service attribute.
std::vector<ItemFacts> items_of_service(const char* service) {
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  // The table is created without destroy functions, so it neither copies nor frees the string
  // literal or the caller's `service`. The const_casts only satisfy the signature, and the final
  // unref frees just the table.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service));
  // SECRET_SEARCH_ALL returns every matching item, not only the first, so a leftover duplicate
  // from a second save would show up as a second entry.
  GList* items = secret_service_search_sync(secret_service, nullptr, query, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  std::vector<ItemFacts> facts;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    gchar* label = secret_item_get_label(item);
    GHashTable* attributes = secret_item_get_attributes(item);
    // A missing attribute becomes an empty string instead of a null pointer handed to std::string.
    const auto attribute = [&](const char* name) {
      const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
      return std::string(value != nullptr ? value : "");
    };
    // `label` is a newly allocated copy and `attributes` a new table reference, so both are
    // released right after their values are copied into `facts`.
    facts.push_back({label, attribute("service"), attribute("user")});
    g_free(label);
    g_hash_table_unref(attributes);
  }
  // Frees the list and drops the reference held on each item in it.
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(secret_service);
  return facts;
}

class KeyringTest : public ::testing::Test {
 protected:
  // Each test starts with no token in the session's keyring, so nothing left by an earlier test
  // can satisfy a load. Deleting an absent token counts as success here.
  void SetUp() override { ASSERT_TRUE(delete_api_token().ok()); }
};

TEST_F(KeyringTest, SaveLoadAndRemoveTheToken) {
  EXPECT_EQ(load_api_token(), std::nullopt);
  ASSERT_TRUE(save_api_token("tskey-api-first").ok());
  ASSERT_TRUE(save_api_token("tskey-api-second").ok());
  EXPECT_EQ(load_api_token(), "tskey-api-second");

  // Reads the keyring directly instead of through the token store, to check the item's attributes
  // and label and that exactly one item exists.
  const std::vector<ItemFacts> items = items_of_service("Tavilon");
  ASSERT_EQ(items.size(), 1u) << "a second save replaces the first";
  EXPECT_EQ(items[0].service, "Tavilon");
  EXPECT_EQ(items[0].user, "tailscale-api-token");
  EXPECT_EQ(items[0].label, "Tavilon: tailscale-api-token");

  ASSERT_TRUE(delete_api_token().ok());
  EXPECT_EQ(load_api_token(), std::nullopt);
  EXPECT_TRUE(items_of_service("Tavilon").empty());
  EXPECT_TRUE(delete_api_token().ok()) << "absent counts as removed";
}

TEST_F(KeyringTest, BlankTokenCountsAsNoneAndOtherTextIsKeptAsStored) {
  // A whitespace-only token saves successfully but loads as none. Text with surrounding whitespace
  // comes back exactly as stored, untrimmed.
  ASSERT_TRUE(save_api_token(" \n\t").ok());
  EXPECT_EQ(load_api_token(), std::nullopt);
  ASSERT_TRUE(save_api_token(" tskey-api-x\r\n").ok());
  EXPECT_EQ(load_api_token(), " tskey-api-x\r\n");
}

TEST_F(KeyringTest, StoreKeepsEveryByteAndSeparatesKeys) {
  const auto store = new_system_credential_store();
  const CredentialKey key{"Tavilon-test", "bytes"};
  // The length 5 is passed explicitly because the literal holds an embedded NUL, and building from
  // the pointer alone would stop there.
  const std::string secret("a\0b\xC3\xA9", 5);
  ASSERT_EQ(store->write(key, secret), std::nullopt);
  const auto read = store->read(key);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), secret);

  // The same service with another user is a separate entry. Unlike the token store's delete, this
  // low-level store reports a second remove as kNoEntry.
  const auto other = store->read({"Tavilon-test", "other"});
  ASSERT_TRUE(std::holds_alternative<CredentialError>(other));
  EXPECT_EQ(std::get<CredentialError>(other).failure, CredentialFailure::kNoEntry);
  EXPECT_EQ(store->remove(key), std::nullopt);
  const auto removed = store->remove(key);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->failure, CredentialFailure::kNoEntry);
}

}  // namespace
}  // namespace tavilon
