// The libsecret store against a real Secret Service. It needs a session bus with an unlocked
// keyring, so it runs only under run_with_secret_service.sh (which sets
// PALISOR_SECRET_SERVICE_TEST); ordinary runs skip it. The locked-keyring suite locks the keyring
// for good, so ctest runs it in a wrapper of its own.
#include "platform/credentials/secret_service_store.hpp"

#include "db/keychain.hpp"
#include "temp_dir.hpp"
#include "command_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace palisor::credentials {
namespace {

using testing::count_of;
using testing::output_of;

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PALISOR_SECRET_SERVICE_TEST") == nullptr) {
      GTEST_SKIP() << "needs a Secret Service; run through tests/support/run_with_secret_service.sh";
    }
  }
};

TEST_F(SecretServiceStoreTest, AKeyWrittenIsReadBackByANewStoreAndDeleted) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  {
    SecretServiceStore writer;
    ASSERT_TRUE(db::keychain_set(writer, db::kDatabaseKeyAccount, "an older key").has_value());
    auto stored = db::keychain_set(writer, db::kDatabaseKeyAccount, key);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  SecretServiceStore reader;
  auto found = db::keychain_get(reader, db::kDatabaseKeyAccount);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->view(), key);

  // Other Secret Service tools find the one entry by the two attributes alone.
  EXPECT_EQ(output_of("secret-tool lookup service com.palisor.app account database-key"), key);
  EXPECT_EQ(count_of(output_of("secret-tool search --all service com.palisor.app account database-key 2>&1"),
                     "attribute.account = database-key"),
            1u);

  ASSERT_TRUE(db::keychain_delete(reader, db::kDatabaseKeyAccount).has_value());
  auto gone = SecretServiceStore().get("com.palisor.app", "database-key");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(db::keychain_delete(reader, db::kDatabaseKeyAccount).has_value());
}

TEST_F(SecretServiceStoreTest, AnEntryMadeByAnotherToolIsTheSameEntry) {
  ASSERT_EQ(std::system("printf 'made-elsewhere' | secret-tool store --label=other service com.palisor.app "
                        "account elsewhere"),
            0);
  SecretServiceStore store;
  auto found = store.get("com.palisor.app", "elsewhere");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->value_or(""), "made-elsewhere");
  ASSERT_TRUE(store.remove("com.palisor.app", "elsewhere").has_value());
  EXPECT_EQ(output_of("secret-tool lookup service com.palisor.app account elsewhere"), "");
}

// Locks the default collection through the Secret Service's own Lock method (no prompt needed).
int lock_default_collection() {
  return std::system(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null");
}

using SecretServiceLockedTest = SecretServiceStoreTest;

TEST_F(SecretServiceLockedTest, AnEntryInALockedCollectionIsAStoreFailureAndStaysStored) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  SecretServiceStore store;
  ASSERT_TRUE(db::keychain_set(store, db::kDatabaseKeyAccount, key).has_value());
  ASSERT_EQ(lock_default_collection(), 0);

  // Locked is not "no entry": the caller must not conclude that the key is lost.
  auto locked = SecretServiceStore().get("com.palisor.app", "database-key");
  ASSERT_FALSE(locked.has_value()) << "read as " << (locked->has_value() ? "a value" : "no entry");
  EXPECT_THAT(locked.error(), ::testing::HasSubstr("locked"));

  // An account with no entry at all still reads as no entry.
  auto absent = store.get("com.palisor.app", "never-stored");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  // The entry is still there, only locked.
  EXPECT_THAT(output_of("secret-tool search --all service com.palisor.app account database-key 2>&1"),
              ::testing::HasSubstr("attribute.account = database-key"));
}

// A store that cannot reach any Secret Service answers an error, never "no entry". Needs no
// keyring: the session bus address names a socket that does not exist.
TEST(SecretServiceUnreachableTest, NoServiceIsAStoreFailure) {
  const palisor::testing::TempDir temp;
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1), 0);
  auto found = SecretServiceStore().get("com.palisor.app", "database-key");
  EXPECT_FALSE(found.has_value());
}

}  // namespace
}  // namespace palisor::credentials
