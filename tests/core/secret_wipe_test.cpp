// Secrets in strings: taking one leaves the source's whole buffer zeroed, and a Secret argument
// reaches the command body while the call's parsed arguments keep no copy of it.
#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/secret_argument.hpp"
#include "core/secret_wipe.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace palisor {
namespace {

bool all_zero(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == '\0'; });
}

// A short secret lives inside the string object, a long one on the heap: both kinds.
const std::string kSecrets[] = {"twelve chars", "a passphrase long enough to live on the heap"};

TEST(SecretWipe, TakingASecretLeavesNothingOfItInTheSource) {
  for (const std::string& secret : kSecrets) {
    std::string source = secret;
    const std::string taken = take_secret(source);
    EXPECT_EQ(taken, secret);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(all_zero(source)) << secret;
  }
  std::string longer = "an earlier, much longer value than the one now held";
  longer = "short";
  wipe_secret(longer);
  EXPECT_TRUE(all_zero(longer));  // the bytes past the size went too
}

TEST(SecretWipe, ASecretArgumentIsMovedOutOfTheParsedArguments) {
  clock::ManualClock clock;
  auto runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
  AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<testing::FakeShell>(), runtime,
                std::make_shared<const config::AppContext>());
  std::string seen;
  const command::CommandSpec spec = command::make_command(
      "probe", command::Mode::AtOnce,
      [&seen](std::string&& passphrase) -> command::Answer {
        seen = passphrase;
        wipe_secret(passphrase);
        return OrderedJson(nullptr);
      },
      command::Secret{"passphrase"});
  for (const std::string& secret : kSecrets) {
    shell::IpcCall call;
    call.command = "probe";
    call.payload = shell::Json{{"passphrase", secret}};
    command::CallContext context{"probe", call, app};
    ASSERT_TRUE(spec.run(context).has_value());
    EXPECT_EQ(seen, secret);
    const auto& left = std::get<shell::Json>(call.payload)["passphrase"].get_ref<const std::string&>();
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(all_zero(left)) << secret;
  }
  shell::IpcCall wrong;
  wrong.payload = shell::Json{{"passphrase", 5}};
  command::CallContext context{"probe", wrong, app};
  EXPECT_EQ(spec.run(context).error(),
            "invalid args `passphrase` for command `probe`: invalid type: integer `5`, expected a string");
  runtime->shutdown();
}

}  // namespace
}  // namespace palisor
