// The paired phone's list through the built program while the keyring daemon misbehaves on the
// session bus, each from a listed phone to the program's clean end and the log line that says what
// the store saw: the daemon ends and starts again (a crash and an unlock, a session's keyring
// restarted), and the first list after its return answers from it without a restart of the
// program; or it stops answering but keeps its name on the bus (SIGSTOP), and the list and a
// forget asked behind it are each answered within their own bound, in the keyring's words, not one
// after the other, and once the daemon goes on the next list answers from it. ctest runs each
// inside run_with_secret_service.sh, in a wrapper of its own, as it replaces or stops the daemon;
// elsewhere they are skipped. Each command that waits on the keyring, waiting on its prompt when
// the program is asked to exit, is answered in the program's ending words before the exit line.
#include "companion/pairing_store.hpp"
#include "companion_e2e_world.hpp"
#include "keyring_calls.hpp"
#include "keyring_daemon.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

namespace palisor {
namespace {

class KeyringE2eWorld : public testing::CompanionE2eWorld {
 protected:
  // The program ends with code 0 and its log holds `line`.
  void expect_clean_end_logging(const std::string& line) {
    palisor->finish();
    EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
    EXPECT_THAT(testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
                ::testing::HasSubstr(line));
  }
  static std::string microseconds_since(std::chrono::steady_clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

using KeyringRestartE2eTest = KeyringE2eWorld;
using KeyringStoppedE2eTest = KeyringE2eWorld;
using KeyringPromptExitE2eTest = KeyringE2eWorld;

TEST_F(KeyringRestartE2eTest, TheListOfPairedPhonesAnswersAgainOnceTheKeyringIsBack) {
  const std::string listed = store_a_paired_phone();
  ASSERT_FALSE(listed.empty());

  ASSERT_TRUE(testing::end_keyring_daemon());
  ASSERT_TRUE(testing::start_keyring_daemon());
  const auto back = std::chrono::steady_clock::now();
  const std::string again = ok_of(call_and_wait("companion_list_paired"));
  ::testing::Test::RecordProperty("keyring_back_to_first_list_us", microseconds_since(back));
  EXPECT_EQ(again, listed);
  // The store connected anew, and why.
  expect_clean_end_logging("[keyring] pairing record store: the keyring service's owner changed");
}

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
    ::testing::Test::RecordProperty("stopped_keyring_call_" + std::to_string(id) + "_answer_us",
                                    microseconds_since(asked));
    return answers.contains(list) && answers.contains(forget);
  };
  ASSERT_TRUE(read_until(both));
  // Each answer is its error's text as JSON, or the whole line for any other answer.
  const std::string silent = nlohmann::json(std::string(credentials::kKeyringSilentText)).dump();
  EXPECT_EQ(answers[list], silent);
  EXPECT_EQ(answers[forget], silent);

  stopped.resume();
  EXPECT_EQ(ok_of(call_and_wait("companion_list_paired")), listed);
  expect_clean_end_logging("[keyring] pairing record store: keyring read failed: no answer within");
}

// Every command that waits on the keyring, each in a program of its own: the wrapper's keyring
// comes back for the program's start (its database key is there), then a keyring whose prompt
// nobody answers takes its place, the record standing in its locked collection.
TEST_F(KeyringPromptExitE2eTest, ACallWaitingOnThePromptAtTheExitIsAnsweredInTheProgramsEndingWords) {
  const std::vector<testing::KeyringCall> rows = testing::keyring_calls();
  std::string errors = "stderr.txt";  // the first program is the fixture's
  for (const testing::KeyringCall& row : rows) {
    SCOPED_TRACE(row.command);
    if (&row != &rows[0]) {
      ASSERT_TRUE(testing::start_keyring_daemon());
      errors = "stderr-" + std::string(row.command) + ".txt";
      start_program(errors);
      ASSERT_FALSE(HasFatalFailure());
    }
    testing::StandInKeyring keyring(
        "endless", {std::string(companion::kPairingService), std::string(companion::kPairingAccount), "{}"});
    ASSERT_TRUE(keyring);
    const int asked = call(std::string(row.command), row.args);
    const std::string waiting = "[palisor] " + std::string(credentials::kKeyringPromptWaitText);
    const auto bound = std::chrono::steady_clock::now() + kLineBound;
    while (testing::read_file_text(temp / errors).find(waiting) == std::string::npos &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_THAT(testing::read_file_text(temp / errors), ::testing::HasSubstr(waiting)) << "no prompt was shown";

    palisor->send(R"({"exit_request":true})");
    std::vector<std::string> seen;
    ASSERT_TRUE(
        read_until([](const nlohmann::json& line) { return line.is_object() && line.contains("exit"); }, &seen));
    const std::string expected = R"({"reply":)" + std::to_string(asked) + R"(,"err":)" +
                                 nlohmann::json(std::string(credentials::kKeyringStoppedText)).dump() + "}";
    EXPECT_THAT(seen, ::testing::Contains(expected));
    palisor->finish();
    EXPECT_EQ(palisor->exit_code(), 0) << palisor->error_text();
  }
}

}  // namespace
}  // namespace palisor
