// The paired phone's list through the built program while the keyring daemon ends and starts
// again on the same session bus (a crash and an unlock, a session's keyring restarted): the first
// list after the keyring's return answers from it, without a restart of the program. ctest runs
// it inside run_with_secret_service.sh, in a wrapper of its own, as it replaces the daemon;
// elsewhere it is skipped.
#include "companion/pairing_store.hpp"
#include "companion_e2e_world.hpp"
#include "keyring_daemon.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace palisor {
namespace {

class KeyringRestartE2eTest : public testing::CompanionE2eWorld {};

TEST_F(KeyringRestartE2eTest, TheListOfPairedPhonesAnswersAgainOnceTheKeyringIsBack) {
  const std::string listed = store_a_paired_phone();
  ASSERT_FALSE(listed.empty());

  ASSERT_TRUE(testing::end_keyring_daemon());
  ASSERT_TRUE(testing::start_keyring_daemon());
  const auto back = std::chrono::steady_clock::now();
  const std::string again = ok_of(call_and_wait("companion_list_paired"));
  ::testing::Test::RecordProperty(
      "keyring_back_to_first_list_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - back).count()));
  EXPECT_EQ(again, listed);
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  // The log says that the store connected anew, and why.
  EXPECT_THAT(testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[keyring] pairing record store: the keyring service's owner changed"));
}

}  // namespace
}  // namespace palisor
