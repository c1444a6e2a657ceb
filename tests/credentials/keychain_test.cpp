// The database core's credential-store entries over the in-memory store: the service is the
// application identity, a missing entry is no failure, and a store's error text passes unchanged.
#include "db/keychain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "memory_credential_store.hpp"

namespace palisor::db {
namespace {

using palisor::testing::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

// Runs keychain_set, keychain_get and keychain_delete against a fresh in-memory store in each
// test, then compares what they answer with what the store holds. The first test follows one entry
// from absent through written, overwritten and deleted; the second arms a failure for each
// operation and checks that its text comes back and the entry survives.
constexpr const char* kService = "com.palisor.app";  // the identity while none is set

// Folds the three outcomes into one string, so a single comparison tells a failure from a missing
// entry and from a value.
std::string got(const std::expected<std::optional<SecretText>, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  return answer->has_value() ? std::string((*answer)->view()) : "nothing";
}

TEST(Keychain, EntriesLiveUnderTheApplicationIdentity) {
  MemoryCredentialStore store;
  EXPECT_EQ(got(keychain_get(store, kDatabaseKeyAccount)), "nothing");
  EXPECT_TRUE(keychain_delete(store, kDatabaseKeyAccount).has_value());

  ASSERT_TRUE(keychain_set(store, kDatabaseKeyAccount, "first").has_value());
  ASSERT_TRUE(keychain_set(store, kDatabaseKeyAccount, "second").has_value());
  EXPECT_EQ(store.size(), 1u);
  // Reads past the keychain functions with both names spelled out, so a changed service or account
  // name fails here even when set and get still agree.
  EXPECT_EQ(store.peek(kService, "database-key"), "second");
  EXPECT_EQ(got(keychain_get(store, kDatabaseKeyAccount)), "second");

  ASSERT_TRUE(keychain_delete(store, kDatabaseKeyAccount).has_value());
  EXPECT_EQ(got(keychain_get(store, kDatabaseKeyAccount)), "nothing");
}

TEST(Keychain, StoreFailuresComeBackAsTheStoresOwnText) {
  MemoryCredentialStore store;
  ASSERT_TRUE(keychain_set(store, kDatabaseKeyAccount, "kept").has_value());
  store.fail_next(Operation::Get, "The name org.freedesktop.secrets was not provided by any .service files");
  store.fail_next(Operation::Set, "Cannot create an item in a locked collection");
  store.fail_next(Operation::Remove, "Cannot delete an item in a locked collection");

  EXPECT_EQ(got(keychain_get(store, kDatabaseKeyAccount)),
            "error: The name org.freedesktop.secrets was not provided by any .service files");
  auto set = keychain_set(store, kDatabaseKeyAccount, "replacement");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "Cannot create an item in a locked collection");
  auto removed = keychain_delete(store, kDatabaseKeyAccount);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Cannot delete an item in a locked collection");
  // The armed read failure was spent on the first read, so this one reaches the store and shows
  // that the refused write and delete changed nothing.
  EXPECT_EQ(got(keychain_get(store, kDatabaseKeyAccount)), "kept");
}

}  // namespace
}  // namespace palisor::db
