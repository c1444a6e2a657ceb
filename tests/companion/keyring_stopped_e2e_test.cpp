// The paired phone's list and a forget through the built program while the keyring daemon has
// stopped answering but keeps its name on the bus (stopped with SIGSTOP): the list and the forget
// asked behind it are each answered within their own bound, in the keyring's words, not one after
// the other; once the daemon goes on, the next list answers from it. ctest runs it inside
// run_with_secret_service.sh, in a wrapper of its own, as it stops the daemon; elsewhere it is
// skipped.
#include "companion/pairing_store.hpp"
#include "companion_e2e_world.hpp"
#include "keyring_daemon.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace palisor {
namespace {

class KeyringStoppedE2eTest : public testing::CompanionE2eWorld {};

TEST_F(KeyringStoppedE2eTest, AListAndAForgetBehindItAreEachAnsweredWithinTheirOwnBound) {
  const std::string listed = store_a_paired_phone();
  ASSERT_FALSE(listed.empty());

  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped);
  const auto asked = std::chrono::steady_clock::now();
  const int list = call("companion_list_paired");
  const int forget = call("companion_forget", {{"deviceId", "phone-1"}});
  std::map<int, std::string> answers;
  const auto both = [&](const nlohmann::json& line) {
    if (!line.is_object() || !line.contains("reply")) return false;
    const int id = line["reply"].get<int>();
    answers[id] = line.contains("err") ? line["err"].dump() : line.dump();
    ::testing::Test::RecordProperty(
        "stopped_keyring_call_" + std::to_string(id) + "_answer_us",
        std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count()));
    return answers.contains(list) && answers.contains(forget);
  };
  ASSERT_TRUE(read_until(both));
  // Each answer is its error's text as JSON, or the whole line for any other answer.
  const std::string silent = nlohmann::json(std::string(credentials::kKeyringSilentText)).dump();
  EXPECT_EQ(answers[list], silent);
  EXPECT_EQ(answers[forget], silent);

  stopped.resume();
  EXPECT_EQ(ok_of(call_and_wait("companion_list_paired")), listed);
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  EXPECT_THAT(testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[keyring] pairing record store: keyring read failed: no answer within"));
}

}  // namespace
}  // namespace palisor
