// The libsecret store against a real Secret Service. It needs a session bus with an unlocked
// keyring, so it runs only under run_with_secret_service.sh (which sets
// PALISOR_SECRET_SERVICE_TEST); ordinary runs skip it. The locked-keyring suite locks the keyring
// for good and the restart suite replaces the daemon, so ctest runs each in a wrapper of its own.
#include "platform/credentials/secret_service_store.hpp"

#include "db/keychain.hpp"
#include "command_output.hpp"
#include "keyring_daemon.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

  // Writing into the locked keyring asks it to unlock, as the read does; this session has no
  // prompter to show the keyring's prompt, so the keyring dismisses it and both say that it stayed
  // locked. The service's own text goes to the log only.
  std::vector<std::string> told;
  SecretServiceStore writer([&](SecretServiceStore::Note, std::string_view line) { told.emplace_back(line); });
  auto refused = writer.set("com.palisor.app", "database-key", "another key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kKeyringDismissedText);
  EXPECT_EQ(locked.error(), kKeyringDismissedText);
  EXPECT_THAT(told, ::testing::Contains(::testing::HasSubstr("keyring write failed")));

  // An account with no entry at all still reads as no entry.
  auto absent = store.get("com.palisor.app", "never-stored");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  // The entry is still there, only locked.
  EXPECT_THAT(output_of("secret-tool search --all service com.palisor.app account database-key 2>&1"),
              ::testing::HasSubstr("attribute.account = database-key"));
}

// A keyring daemon ended and started again on the same bus: the store that used the first one
// reaches the second at its next call, without a restart of the program.
using SecretServiceRestartTest = SecretServiceStoreTest;

TEST_F(SecretServiceRestartTest, AKeyringStartedAgainIsFoundAgainByTheStoreThatUsedTheFirst) {
  std::vector<std::string> told;
  SecretServiceStore store([&](SecretServiceStore::Note, std::string_view line) { told.emplace_back(line); });
  ASSERT_TRUE(store.set("com.palisor.app", "restart", "stored before").has_value());
  ASSERT_TRUE(palisor::testing::end_keyring_daemon());
  ASSERT_TRUE(palisor::testing::start_keyring_daemon());

  const auto back = std::chrono::steady_clock::now();
  auto found = store.get("com.palisor.app", "restart");
  ::testing::Test::RecordProperty(
      "keyring_back_to_first_answer_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - back).count()));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->value_or(""), "stored before");
  const auto stored = store.set("com.palisor.app", "restart", "stored after");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(output_of("secret-tool lookup service com.palisor.app account restart"), "stored after");
  const auto removed = store.remove("com.palisor.app", "restart");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_THAT(told, ::testing::Contains(::testing::HasSubstr("owner changed")));
}

// A keyring daemon that stops answering while it keeps its name (stopped with SIGSTOP): each
// operation of a store answers within its bound that the keyring did not answer, for a store that
// had connected and for one that must first open its session, with the bound in the log; once the
// daemon goes on, the next operation of the same store answers from it.
using SecretServiceStoppedTest = SecretServiceStoreTest;

TEST_F(SecretServiceStoppedTest, AStoppedKeyringIsSilentWithinTheBoundAndAnswersAgainOnceItGoesOn) {
  constexpr std::chrono::milliseconds kShortBound{1000};
  std::vector<std::string> told;
  SecretServiceStore store([&](SecretServiceStore::Note, std::string_view line) { told.emplace_back(line); });
  ASSERT_TRUE(store.set("com.palisor.app", "stopped", "stored before").has_value());
  SecretServiceStore fresh;
  palisor::testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped);

  using Operation = std::function<std::expected<void, std::string>()>;
  const auto read_of = [](SecretServiceStore& from, std::chrono::milliseconds within) {
    return [&from, within]() -> std::expected<void, std::string> {
      auto found = from.get("com.palisor.app", "stopped", within);
      if (!found) return std::unexpected(found.error());
      return {};
    };
  };
  int asked_so_far = 0;
  for (const auto& [name, run] : std::vector<std::pair<std::string, Operation>>{
           {"a read of a connected store", read_of(store, kShortBound)},
           {"a write", [&] { return store.set("com.palisor.app", "stopped", "lost", kShortBound); }},
           {"a removal", [&] { return store.remove("com.palisor.app", "stopped", kShortBound); }},
           {"a read that opens the service", read_of(fresh, kShortBound)},
       }) {
    SCOPED_TRACE(name);
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = run();
    ::testing::Test::RecordProperty(
        "stopped_keyring_" + std::to_string(++asked_so_far) + "_answer_us",
        std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kKeyringSilentText);
  }
  EXPECT_THAT(told, ::testing::Contains(::testing::HasSubstr("keyring read failed: no answer within 1000 ms")));

  stopped.resume();
  auto found = store.get("com.palisor.app", "stopped");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->value_or(""), "stored before");
  ASSERT_TRUE(store.remove("com.palisor.app", "stopped").has_value());
}

// Writes a session bus configuration that offers no service to start, so no keyring can come.
std::string bus_without_services(const palisor::testing::TempDir& temp) {
  const std::string socket = (temp / "bus").string();
  std::FILE* file = std::fopen((temp / "bus.conf").c_str(), "w");
  if (file == nullptr) return "";
  std::fprintf(file,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
               "</busconfig>\n",
               socket.c_str());
  std::fclose(file);
  return socket;
}

// A store that cannot reach any Secret Service answers an error, never "no entry", and says in
// words that no keyring service runs; the bus's own text goes to the diagnostic. Needs no
// keyring: first the session bus address names a socket that does not exist, then a bus of the
// test's own runs with no keyring on it (and none it could start). In this order, as the process
// keeps the first bus it reaches.
TEST(SecretServiceUnreachableTest, NoServiceIsAStoreFailureInWords) {
  const palisor::testing::TempDir temp;
  std::vector<std::string> told;
  SecretServiceStore store([&](SecretServiceStore::Note, std::string_view line) { told.emplace_back(line); });

  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1), 0);
  auto without_bus = store.get("com.palisor.app", "database-key");
  ASSERT_FALSE(without_bus.has_value());
  EXPECT_EQ(without_bus.error(), kNoKeyringServiceText);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], ::testing::HasSubstr("keyring read failed (g-io-error-quark"));

  const std::string socket = bus_without_services(temp);
  ASSERT_FALSE(socket.empty());
  const std::string pid = output_of("dbus-daemon --fork --print-pid --config-file=" + (temp / "bus.conf").string());
  ASSERT_FALSE(pid.empty());
  struct EndBus {
    pid_t pid;
    ~EndBus() { ::kill(pid, SIGTERM); }
  } end_bus{static_cast<pid_t>(std::stol(pid))};
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1), 0);
  using Operation = std::function<std::expected<void, std::string>()>;
  for (const auto& [operation, run] : std::vector<std::pair<std::string, Operation>>{
           {"read",
            [&]() -> std::expected<void, std::string> {
              auto found = store.get("com.palisor.app", "database-key");
              if (!found) return std::unexpected(found.error());
              return {};
            }},
           {"write", [&] { return store.set("com.palisor.app", "database-key", "a key"); }},
           {"removal", [&] { return store.remove("com.palisor.app", "database-key"); }}}) {
    const auto failed = run();
    ASSERT_FALSE(failed.has_value()) << operation;
    EXPECT_EQ(failed.error(), kNoKeyringServiceText) << operation;
    EXPECT_THAT(told.back(), ::testing::HasSubstr("org.freedesktop.secrets")) << operation;
  }
}

// A stop asked on another thread just as an operation ends, once its wait has given its
// cancellable back, reaches nothing the operation freed. In a child that runs this test afresh,
// with GLib's objects given back to malloc at once (G_SLICE) and malloc filling what it is given
// back (MALLOC_PERTURB_, with no per-thread cache that would skip the fill), so a cancel of the
// freed cancellable reads the fill as its class and ends the child.
std::stop_source* g_stop_at_the_end = nullptr;

void stop_from_another_thread() { std::thread([] { g_stop_at_the_end->request_stop(); }).join(); }

TEST(SecretServiceUnreachableTest, AStopAtAnOperationsEndTouchesNothingItFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(setenv("G_SLICE", "always-malloc", 1), 0);
  ASSERT_EQ(setenv("MALLOC_PERTURB_", "85", 1), 0);
  ASSERT_EQ(setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1), 0);
  const palisor::testing::TempDir temp;
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1), 0);
  EXPECT_EXIT(
      {
        std::stop_source stop;
        g_stop_at_the_end = &stop;
        set_operation_end_hook(&stop_from_another_thread);
        SecretServiceStore store;
        const auto read = store.get("com.palisor.app", "database-key", CallLimit(kKeyringCallBound, stop.get_token()));
        set_operation_end_hook(nullptr);
        std::_Exit(stop.stop_requested() && !read.has_value() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace palisor::credentials
