// The libsecret store against a keyring of the tests' own (fixtures/prompting_keyring) whose
// collection is locked and whose unlock asks a person through a prompt, answered as each case
// says: a prompt answered after the store's bound is waited for (a write and a read), a dismissed
// one says the keyring stayed locked, a service that never shows its prompt is held to the bound,
// and the caller's stop ends a prompt that no one answers. ctest runs it inside run_with_secret_service.sh in a wrapper
// of its own, as it ends the wrapper's keyring to take its name; elsewhere it is skipped.
#include "platform/credentials/secret_service_store.hpp"

#include "keyring_daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::credentials {
namespace {

using Note = SecretServiceStore::Note;
using Answer = std::expected<std::optional<std::string>, std::string>;

const std::vector<std::string> kEntry = {"com.palisor.app", "prompted", "kept behind the prompt"};

class KeyringPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PALISOR_SECRET_SERVICE_TEST") == nullptr) {
      GTEST_SKIP() << "needs a session bus; run through tests/support/run_with_secret_service.sh";
    }
  }
};

TEST_F(KeyringPromptTest, APromptWaitsForItsPersonAndEndsInWordsWhenItDoesNot) {
  struct Case {
    std::string name;
    std::string answer;  // how the stand-in's prompt is answered
    bool write;          // a write of kEntry's value (then a read of it), else a read of the stored one
    std::chrono::milliseconds bound;
    Answer expected;
  };
  const Answer stored = std::optional<std::string>(kEntry[2]);
  for (const Case& c : std::vector<Case>{
           {"a write whose prompt is answered after 8 s, past the store's bound", "after:8", true, kKeyringCallBound,
            stored},
           {"a read whose prompt is answered after its bound", "after:3", false, std::chrono::milliseconds(2000),
            stored},
           {"a write whose prompt is dismissed", "dismissed", true, kKeyringCallBound,
            std::unexpected(std::string(kKeyringDismissedText))},
           {"a read whose prompt the service never shows", "unanswered", false, kKeyringCallBound,
            std::unexpected(std::string(kKeyringSilentText))},
           {"a read whose prompt no one answers, ended by the stop", "endless", false, kKeyringCallBound,
            std::unexpected(std::string(kKeyringStoppedText))},
       }) {
    SCOPED_TRACE(c.name);
    testing::StandInKeyring keyring(c.answer, c.write ? std::vector<std::string>{} : kEntry);
    ASSERT_TRUE(keyring);
    std::stop_source stop;
    std::vector<std::string> told;
    // The program's stop comes while the person is asked: only a prompt that is waited for sees it.
    SecretServiceStore store([&](Note note, std::string_view line) {
      told.emplace_back(line);
      if (note == Note::Prompt && c.answer == "endless") stop.request_stop();
    });
    const CallLimit limit(c.bound, stop.get_token());
    const auto started = std::chrono::steady_clock::now();
    const auto run = [&]() -> Answer {
      if (!c.write) return store.get(kEntry[0], kEntry[1], limit);
      auto written = store.set(kEntry[0], kEntry[1], kEntry[2], limit);
      if (!written) return std::unexpected(written.error());
      return store.get(kEntry[0], kEntry[1], limit);
    };
    EXPECT_EQ(run(), c.expected);
    // The service showed every prompt but the one it never answers for, and each was told.
    EXPECT_EQ(std::count(told.begin(), told.end(), std::string(kKeyringPromptWaitText)),
              c.answer == "unanswered" ? 0 : 1);
    // A service that does not answer is answered by its bound, not much after it.
    if (c.answer == "unanswered") {
      EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound + std::chrono::seconds(2));
    }
  }
}

}  // namespace
}  // namespace palisor::credentials
