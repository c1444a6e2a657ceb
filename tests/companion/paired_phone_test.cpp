// Listing and forgetting the paired phone: which stored records a forget deletes, what it tells the
// front end and the helper, a ceremony running with the same or another phone, store failures,
// and the forget line waiting for a helper that is not running yet.
#include "capture_sink.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_commands.hpp"
#include "companion/session/live_session.hpp"
#include "companion/vault_lane.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "pairing_world.hpp"
#include "session_world.hpp"
#include "sim_phone_pairing.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
using namespace std::chrono_literals;
using testing::MemoryCredentialStore;

std::string forget_line(const std::string& id) {
  return nlohmann::json{{"device_id", id}, {"type", "forget"}}.dump();
}

TEST(PairedPhone, AForgetDeletesOnlyTheRecordOfTheSameDeviceId) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::string forget;
    std::string listed_after;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, "X", "[]"},
      {"another phone's record", "A", "B", R"([{"id":"A","name":"Phone","confirmed":false}])"},
      {"the same id in another case", "phone-a", "PHONE-A", R"([{"id":"phone-a","name":"Phone","confirmed":false}])"},
      {"the same phone", "A", "A", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PairingWorld world;
    if (row.stored) world.store(*row.stored);
    {
      std::lock_guard lock(world.bridge->link_mutex);
      world.bridge->link.connection_id = "conn-1";
    }
    ASSERT_TRUE(world.forget(row.forget).has_value());
    EXPECT_EQ(world.list().value().dump(), row.listed_after);
    EXPECT_EQ(world.posted(), (std::vector<std::string>{"<start>", forget_line(row.forget)}));
    EXPECT_EQ(world.events("companion:voice_transport"),
              std::vector<std::string>{R"({"state":"disconnected","retrying":false,"revision":1,"outage_id":0})"});
    EXPECT_EQ(world.events("companion:connected"), std::vector<std::string>{R"({"connected":false})"});
    EXPECT_EQ(world.events("companion:capabilities"), std::vector<std::string>{R"({"capabilities":[]})"});
    // No ceremony ran: the pairing status is cleared to no phase.
    EXPECT_EQ(world.last_phase(), nullptr);
    std::lock_guard lock(world.bridge->link_mutex);
    EXPECT_EQ(world.bridge->link.retired_connection_id, "conn-1");
    EXPECT_FALSE(world.bridge->link.connection_id);
  }
}

TEST(PairedPhone, AForgetCancelsOnlyACeremonyWithTheSamePhone) {
  // The same phone, its code on show: the phone is told, the helper stops, the status is cleared.
  PairingWorld world;
  testing::PhonePairing phone;
  ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  world.candidate("phone-1");
  const auto key = testing::PhonePairing::field_bytes(pair_payload(world.posted().back()), "pub_key");
  world.phone_says(phone.respond(std::span<const std::uint8_t, 32>(key.data(), 32)));
  ASSERT_EQ(pairing_phase(*world.bridge), PairingPhase::Displaying);
  ASSERT_TRUE(world.forget("phone-1").has_value());
  EXPECT_EQ(short_lines(world.posted()), (std::vector<std::string>{"pair_cancel cancelled", R"({"type":"cancel_pairing"})",
                                                                   "<start>", forget_line("phone-1")}));
  EXPECT_EQ(pairing_phase(*world.bridge), PairingPhase::Failed);
  EXPECT_EQ(world.last_phase(), nullptr);

  // Another phone's ceremony: ceremony and status stay as they are.
  PairingWorld other;
  ASSERT_TRUE(start_pairing(*other.app, *other.bridge).has_value());
  other.candidate("phone-2");
  other.posted();
  const std::size_t statuses = other.events("companion:pairing").size();
  ASSERT_TRUE(other.forget("phone-1").has_value());
  EXPECT_EQ(other.posted(), (std::vector<std::string>{"<start>", forget_line("phone-1")}));
  EXPECT_EQ(pairing_phase(*other.bridge), PairingPhase::Exchanging);
  EXPECT_EQ(other.events("companion:pairing").size(), statuses);
}

// Forgetting the phone of a live session: the computer may sleep again and the hello-mismatch
// alert starts from nothing; a forget that fails at the record keeps the guard.
TEST(PairedPhone, AForgetLetsTheComputerSleepAndClearsTheMismatchAlert) {
  for (const bool record_unreadable : {false, true}) {
    SCOPED_TRACE(record_unreadable ? "record unreadable" : "record stored");
    PairingWorld world;
    auto inhibitor = std::make_shared<testing::FakeSleepInhibitor>();
    world.bridge->session_ports.sleep_inhibitor = inhibitor;
    acquire_sleep_guard(*world.app, *world.bridge);
    ASSERT_EQ(inhibitor->held, 1);
    {
      std::lock_guard lock(world.bridge->hello_mismatch_mutex);
      world.bridge->hello_mismatch = HelloMismatch{3, true};
    }
    world.store("phone-1");
    if (record_unreadable) world.credentials->fail_next(MemoryCredentialStore::Operation::Get, "the vault is locked");
    const auto forgot = world.forget("phone-1");
    EXPECT_EQ(forgot.has_value(), !record_unreadable);
    {
      std::lock_guard lock(world.bridge->hello_mismatch_mutex);
      EXPECT_EQ(world.bridge->hello_mismatch.count, 0);
      EXPECT_FALSE(world.bridge->hello_mismatch.latched);
    }
    EXPECT_EQ(inhibitor->held, record_unreadable ? 1 : 0);
    std::lock_guard lock(world.bridge->sleep_guard_mutex);
    EXPECT_EQ(world.bridge->sleep_guard, record_unreadable ? SleepGuardState::Held : SleepGuardState::None);
  }
}

TEST(PairedPhone, TheLineIsEscapedAndEveryListedEntryOfThePhoneGoes) {
  PairingWorld world;
  {
    std::lock_guard lock(world.bridge->paired_devices_mutex);
    world.bridge->paired_devices = {{"a\"b\\c", "one"}, {"keep", "two"}, {"a\"b\\c", "three"}};
  }
  ASSERT_TRUE(world.forget("a\"b\\c").has_value());
  EXPECT_EQ(world.posted().back(), R"({"device_id":"a\"b\\c","type":"forget"})");
  std::lock_guard lock(world.bridge->paired_devices_mutex);
  ASSERT_EQ(world.bridge->paired_devices.size(), 1u);
  EXPECT_EQ(world.bridge->paired_devices[0].id, "keep");
}

TEST(PairedPhone, StoreAndSupervisorFailuresAreAnsweredAsTheirTexts) {
  PairingWorld unreadable;
  unreadable.credentials->fail_next(MemoryCredentialStore::Operation::Get, "the vault is locked");
  EXPECT_EQ(unreadable.list().error(), "the vault is locked");
  unreadable.credentials->fail_next(MemoryCredentialStore::Operation::Get, "the vault is locked");
  EXPECT_EQ(unreadable.forget("A").error(), "the vault is locked");
  EXPECT_TRUE(unreadable.shell->events().empty());
  EXPECT_TRUE(unreadable.posted().empty());

  PairingWorld undeletable;
  undeletable.store("A");
  undeletable.credentials->fail_next(MemoryCredentialStore::Operation::Remove, "no permission");
  EXPECT_EQ(undeletable.forget("A").error(),
            "failed to clear companion pairing record: no permission");
  EXPECT_TRUE(undeletable.stored());
  EXPECT_TRUE(undeletable.posted().empty());

  PairingWorld no_supervisor;
  no_supervisor.store("A");
  no_supervisor.bridge->driver.reset();
  EXPECT_EQ(no_supervisor.forget("A").error(), "BLE driver not running");
  EXPECT_FALSE(no_supervisor.stored());
  EXPECT_EQ(no_supervisor.events("companion:connected"), std::vector<std::string>{R"({"connected":false})"});
}

// A list or a forget waits for the credential store holding no thread of the blocking pool, where
// the store's own work runs: many more of them at once than the pool has threads are all answered.
TEST(PairedPhone, CallsBeyondTheBlockingPoolsThreadsAreAllAnswered) {
  PairingWorld world(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  world.store("A");
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(pairing_commands()), *world.app);
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  world.shell->set_handlers(std::move(handlers));
  std::vector<testing::FakeShell::PendingCall> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(world.shell->call("companion_list_paired", Json::object()));
    calls.push_back(world.shell->call("companion_forget", Json{{"deviceId", i % 2 == 0 ? "A" : "B"}}));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i % 2 == 0 ? "companion_list_paired" : "companion_forget");
    ASSERT_EQ(calls[i].answer.wait_for(30s), std::future_status::ready) << "call " << i << " was never answered";
    const shell::CallAnswer answer = calls[i].wait();
    EXPECT_TRUE(answer.ok) << i << ": " << answer.value.dump();
  }
  EXPECT_FALSE(world.stored());
  EXPECT_EQ(world.list().value().dump(), "[]");
  world.shell->set_handlers({});
}

// A list behind a holder of the credential-vault lane and a forget behind a holder of the record
// lock that never let go are each answered at their own deadline on the runtime's clock, with the
// keyring's silent text, and change nothing; once the holders let go the next forget works.
TEST(PairedPhone, CallsBehindHoldersThatHangAreAnsweredAtTheirOwnDeadlines) {
  PairingWorld world;
  world.store("A");
  auto lane = credential_vault_lane()->try_acquire();
  auto lock = pairing_record_lock()->try_acquire();
  ASSERT_TRUE(lane && lock);
  std::promise<std::expected<OrderedJson, std::string>> listed;
  list_paired(*world.bridge, *world.runtime, [&](auto result) { listed.set_value(std::move(result)); });
  world.clock.advance(2s);
  std::promise<std::expected<void, std::string>> forgot;
  forget_phone(*world.app, world.bridge, "A", [&](auto result) { forgot.set_value(std::move(result)); });
  auto forget_answer = forgot.get_future();

  auto list_answer = listed.get_future();
  world.clock.advance(kPairingRecordCallBound - 2s);
  ASSERT_EQ(list_answer.wait_for(30s), std::future_status::ready) << "the list was never answered";
  EXPECT_EQ(list_answer.get().error(), credentials::kKeyringSilentText);
  EXPECT_EQ(forget_answer.wait_for(0s), std::future_status::timeout) << "the forget was asked 2 s later";
  world.clock.advance(2s);
  ASSERT_EQ(forget_answer.wait_for(30s), std::future_status::ready) << "the forget was never answered";
  EXPECT_EQ(forget_answer.get().error(), credentials::kKeyringSilentText);
  EXPECT_TRUE(world.stored());
  EXPECT_TRUE(world.posted().empty());

  lane->release();
  lock->release();
  ASSERT_TRUE(world.forget("A").has_value());
  EXPECT_FALSE(world.stored());
}

// With the supervisor idle the line waits; it reaches the helper after the set_pin of the start.
TEST(PairedPhone, TheForgetLineWaitsForTheHelperToStart) {
  testing::TempDir dir;
  const auto log = dir / "lines";
  ::setenv("PALISOR_STAND_IN_LOG", log.c_str(), 1);
  PairingWorld world;
  world.bridge->driver.reset();
  DriverSettings settings;
  settings.helper_program = testing::test_file_path("fixtures/stand_in_ble_helper") / "ready_recorder.sh";
  settings.load_pairing_record = [](Runtime&, DriverSettings::RecordLoaded done) { done(std::optional<PairingRecord>()); };
  start_driver_supervisor(*world.app, settings);
  ASSERT_TRUE(world.forget("phone-9").has_value());
  const auto text = [&] {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  for (int i = 0; i < 2000 && text().find("forget") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(text(), std::string(kUnpinnedSetPin) + "\n" + forget_line("phone-9") + "\n");
  (void)send_driver_message(*world.bridge, driver::Shutdown{});
  ::unsetenv("PALISOR_STAND_IN_LOG");
}

}  // namespace
}  // namespace palisor::companion
