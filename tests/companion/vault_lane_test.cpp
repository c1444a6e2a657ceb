// The credential-vault lane on a real runtime with a gated in-memory store: one operation at a
// time in order, abandoned callers, the lane's own failure texts; and every command of the program
// that waits on the keyring, answered in the program's ending words while it waits.
#include "companion/vault_lane.hpp"

#include "app/program_command_table.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/pairing/record_waits.hpp"
#include "core/dispatcher.hpp"
#include "fake_shell.hpp"
#include "keyring_calls.hpp"
#include "memory_credential_store.hpp"
#include "platform/clock/clock.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor::companion {
namespace {

// A store whose saves record when they begin (with the bound they were given) and end and wait
// for the gate of their device id.
class GatedStore final : public PairingRecordStore {
 public:
  void open(const std::string& device) {
    const std::scoped_lock lock(mutex_);
    open_.insert(device);
    changed_.notify_all();
  }
  void wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> events() {
    const std::scoped_lock lock(mutex_);
    return events_;
  }
  std::map<std::string, std::chrono::milliseconds> bounds() {
    const std::scoped_lock lock(mutex_);
    return bounds_;
  }

 protected:
  std::expected<void, std::string> save_within(const PairingRecord& record,
                                               const credentials::CallLimit& limit) override {
    {
      const std::scoped_lock lock(mutex_);
      bounds_[record.device_id] = limit.within;
    }
    note("begin " + record.device_id);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_.contains(record.device_id); });
    }
    note("end " + record.device_id);
    if (record.device_id == "fails") return std::unexpected(std::string("vault refused"));
    if (record.device_id == "throws") throw std::runtime_error("store crashed");
    return {};
  }
  std::expected<std::optional<PairingRecord>, std::string> load_within(const credentials::CallLimit&) override {
    note("load");
    return std::nullopt;
  }
  std::expected<void, std::string> remove_within(const credentials::CallLimit&) override { return {}; }

 private:
  void note(std::string event) {
    const std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_;
  std::vector<std::string> events_;
  std::map<std::string, std::chrono::milliseconds> bounds_;
};

PairingRecord record_for(std::string device) {
  PairingRecord record;
  record.device_id = std::move(device);
  return record;
}

template <class Clock = clock::SystemClock>
struct LaneWorld {
  Clock clock;
  Runtime runtime{clock, RuntimeOptions{1, 4}};
  std::shared_ptr<TurnQueue> lane = TurnQueue::make();
  std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();

  std::future<std::expected<void, std::string>> save(const std::string& device, LaneCall* call = nullptr) {
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = promise->get_future();
    LaneCall made = store_pairing_record(lane, runtime, store, record_for(device),
                                         [promise](std::expected<void, std::string> result) { promise->set_value(result); });
    if (call) *call = made;
    return future;
  }
};

// The lane's queue holds `count` waiters behind its holder: none of them has been let in.
void expect_queued(TurnQueue& lane, std::size_t count) { EXPECT_EQ(lane.waiting(), count) << "waiters queued in the lane"; }

TEST(VaultLaneTest, RunsOneOperationAtATimeInOrder) {
  LaneWorld<> world;
  auto first = world.save("a");
  world.store->wait_for("begin a");
  auto second = world.save("b");
  auto third = world.save("c");
  world.store->open("c");
  world.store->open("b");
  expect_queued(*world.lane, 2);
  world.store->open("a");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(world.store->events(), (std::vector<std::string>{"begin a", "end a", "begin b", "end b", "begin c", "end c"}));
}

TEST(VaultLaneTest, AbandonedCallersNeitherRunNorFreeTheLaneEarly) {
  LaneWorld<> world;
  LaneCall running;
  LaneCall waiting;
  auto first = world.save("a", &running);
  world.store->wait_for("begin a");
  auto second = world.save("b", &waiting);
  auto third = world.save("c");
  waiting.abandon();  // leaves the queue: its save never reaches the store
  running.abandon();  // its job still runs to its end and holds the lane until then
  world.store->open("b");
  world.store->open("c");
  expect_queued(*world.lane, 1);  // the abandoned waiter left, the running job still holds the lane
  world.store->open("a");
  EXPECT_TRUE(third.get());
  EXPECT_EQ(world.store->events(), (std::vector<std::string>{"begin a", "end a", "begin c", "end c"}));
  // Neither answer was given: each promise was dropped unset with its call.
  EXPECT_THROW(first.get(), std::future_error);
  EXPECT_THROW(second.get(), std::future_error);
}

TEST(VaultLaneTest, ReportsStoreFailuresAsTheyAreAndItsOwnFailuresWithItsTexts) {
  LaneWorld<> world;
  world.store->open("fails");
  world.store->open("throws");
  EXPECT_EQ(world.save("fails").get().error(), "vault refused");
  EXPECT_EQ(world.save("throws").get().error(), "OS credential-vault task failed: store crashed");

  // The lane still admits work after both: no failure keeps the permit.
  world.store->open("ok");
  EXPECT_TRUE(world.save("ok").get());

  auto held = world.save("late-gate");
  world.store->wait_for("begin late-gate");
  auto queued = world.save("queued");
  world.lane->close();
  EXPECT_EQ(queued.get().error(), "OS credential-vault lane closed");
  EXPECT_EQ(world.save("after").get().error(), "OS credential-vault lane closed");
  world.store->open("late-gate");
  EXPECT_TRUE(held.get());
}

TEST(VaultLaneTest, LoadsAndDeletesRunOnTheLaneWithTheStoresAnswers) {
  LaneWorld<> world;
  auto memory = std::make_shared<testing::MemoryCredentialStore>();
  auto store = std::make_shared<OsPairingStore>(std::make_shared<PairingCredentialEntry>(
      [memory]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> { return memory; }));
  std::promise<std::expected<std::optional<PairingRecord>, std::string>> loaded;
  load_pairing_record(world.lane, world.runtime, store, [&](auto result) { loaded.set_value(std::move(result)); });
  auto none = loaded.get_future().get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::promise<std::expected<void, std::string>> deleted;
  delete_pairing_record(world.lane, world.runtime, store, [&](auto result) { deleted.set_value(result); });
  EXPECT_TRUE(deleted.get_future().get());
}

// A call queued behind one that hangs leaves the line at its own deadline with the keyring's
// silent text and never reaches the store; a call let in late gets what is left of its deadline as
// its operation's bound; the hung call's end frees the lane for the next.
TEST(VaultLaneTest, CallsQueuedBehindAHungOneAreAnsweredAtTheirOwnDeadlines) {
  LaneWorld<clock::ManualClock> world;
  const std::string silent(credentials::kKeyringSilentText);
  auto hung = world.save("hung");
  world.store->wait_for("begin hung");
  auto behind = world.save("behind");
  std::promise<std::expected<std::optional<PairingRecord>, std::string>> loaded;
  (void)load_pairing_record(world.lane, world.runtime, world.store, [&](auto result) { loaded.set_value(result); });
  world.clock.advance(std::chrono::seconds(2));
  auto later = world.save("later");  // asked 2 s after the others: its deadline is 2 s after theirs
  expect_queued(*world.lane, 3);

  auto load_answer = loaded.get_future();
  world.clock.advance(kPairingRecordCallBound - std::chrono::seconds(2));
  ASSERT_EQ(behind.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "never answered";
  ASSERT_EQ(load_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "never answered";
  EXPECT_EQ(behind.get().error(), silent);
  EXPECT_EQ(load_answer.get().error(), silent);
  expect_queued(*world.lane, 1);  // the later call still waits for its own deadline

  world.clock.advance(std::chrono::seconds(1));
  world.store->open("later");
  world.store->open("hung");
  EXPECT_TRUE(hung.get());
  EXPECT_TRUE(later.get());
  EXPECT_EQ(world.store->events(), (std::vector<std::string>{"begin hung", "end hung", "begin later", "end later"}));
  EXPECT_EQ(world.store->bounds().at("hung"), kPairingRecordCallBound);
  EXPECT_EQ(world.store->bounds().at("later"), std::chrono::seconds(1));  // 5 s less the 4 s it waited
}

// The blocking forms take their turns with the turn queue's blocking acquire: they wait on a
// thread of their own and refuse at once on either pool, where the work the lane's holder waits
// for could queue behind them (with one blocking thread such a wait could never end).
TEST(VaultLaneTest, TheBlockingFormsRefuseToWaitOnThePools) {
  clock::SystemClock clock;
  Runtime runtime{clock, RuntimeOptions{1, 1}};
  auto memory = std::make_shared<testing::MemoryCredentialStore>();
  auto store = std::make_shared<OsPairingStore>(std::make_shared<PairingCredentialEntry>(
      [memory]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> { return memory; }));
  struct Row {
    const char* name;
    std::optional<Pool> pool;
    std::string lock;
    std::string load;
  };
  const std::string refused(kBlockingPoolWaitText);
  const Row rows[] = {
      {"a thread of its own", std::nullopt, "held", "nothing stored"},
      {"a worker", Pool::Worker, refused, refused},
      {"the blocking pool", Pool::Blocking, refused, refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto seen = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    auto job = [&runtime, store, seen] {
      auto lock = wait_for_record_lock(runtime);
      const std::string lock_text = lock ? "held" : lock.error();
      if (lock) lock->release();
      auto loaded = wait_load_record(runtime, store);
      const std::string load_text = !loaded ? loaded.error() : *loaded ? "a record" : "nothing stored";
      seen->set_value({lock_text, load_text});
    };
    std::thread own;
    if (!row.pool) {
      own = std::thread(job);
    } else {
      ASSERT_TRUE(*row.pool == Pool::Worker ? runtime.spawn(job) : runtime.spawn_blocking(job));
    }
    auto future = seen->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the waits never ended";
    EXPECT_EQ(future.get(), std::make_pair(row.lock, row.load));
    if (own.joinable()) own.join();
  }
}

// A blocking wait behind a holder that does not let go (the lane's, or the record lock's, whose
// holder may itself wait on a keyring) gives up at its own bound on the runtime's clock with the
// keyring's silent text; a load behind the lane never reaches the store.
TEST(VaultLaneTest, ABlockingWaitBehindAHungHolderGivesUpAtItsBound) {
  LaneWorld<clock::ManualClock> world;
  struct Row {
    const char* name;
    std::shared_ptr<TurnQueue> queue;
    clock::Duration bound;
    std::function<std::string()> wait;  // the wait's error text, or "given"
  };
  const Row rows[] = {
      {"a load behind the lane", credential_vault_lane(), kPairingRecordCallBound,
       [&] {
         auto loaded = wait_load_record(world.runtime, world.store);
         return loaded ? std::string("given") : loaded.error();
       }},
      {"the record lock", pairing_record_lock(), kRecordLockBound,
       [&] {
         auto held = wait_for_record_lock(world.runtime);
         return held ? std::string("given") : held.error();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto held = row.queue->try_acquire();
    ASSERT_TRUE(held);
    std::promise<std::string> answer;
    std::thread waiter([&] { answer.set_value(row.wait()); });
    world.clock.wait_for_timers(1);  // the wait's deadline is set once it is in the line
    world.clock.advance(row.bound - std::chrono::milliseconds(1));
    EXPECT_EQ(row.queue->waiting(), 1u);
    world.clock.advance(std::chrono::milliseconds(1));
    auto answered = answer.get_future();
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer at the bound";
    held->release();
    waiter.join();
    EXPECT_EQ(answered.get(), credentials::kKeyringSilentText);
    EXPECT_EQ(row.wait(), "given");
  }
  EXPECT_EQ(world.store->events(), std::vector<std::string>{"load"});
}

// A pairing record store whose loads wait until they are let go, as a keyring does behind its
// prompt; each load that begins is counted.
class HeldLoads final : public PairingRecordStore {
 public:
  // Waits (30 s at most) until `count` loads have begun.
  bool wait_for_loads(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return begun_ >= count; });
  }
  void let_go() {
    const std::scoped_lock lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void hold() {
    const std::scoped_lock lock(mutex_);
    held_ = true;
  }

 protected:
  std::expected<void, std::string> save_within(const PairingRecord&, const credentials::CallLimit&) override {
    return {};
  }
  std::expected<std::optional<PairingRecord>, std::string> load_within(const credentials::CallLimit&) override {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return std::nullopt;
  }
  std::expected<void, std::string> remove_within(const credentials::CallLimit&) override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t begun_ = 0;
  bool held_ = true;
};

// Every command the lane's table lists, through the program's own command table, with its load
// held in the store: while it waits, the answer the shell would give it at the program's end is
// the keyring's ending words, not "command … ended without an answer".
TEST(VaultLaneTest, EveryKeyringCommandOfTheProgramIsAnsweredInTheEndingWordsWhileItWaits) {
  testing::TempDir data;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);  // the landed reads find a data folder
  struct Restore {
    const std::optional<std::string>& old;
    ~Restore() { old ? (void)::setenv("XDG_DATA_HOME", old->c_str(), 1) : (void)::unsetenv("XDG_DATA_HOME"); }
  } restore{old};

  clock::SystemClock clock;
  auto runtime = std::make_shared<Runtime>(clock, RuntimeOptions{2, 4});
  auto registry = std::make_shared<StateRegistry>();
  auto bridge = std::make_shared<BleBridgeState>();
  registry->manage(bridge);
  auto store = std::make_shared<HeldLoads>();
  set_pairing_record_store(*bridge, store);
  AppHandle app(registry, std::make_shared<testing::FakeShell>(), runtime, std::make_shared<const config::AppContext>());
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(program_command_table()), app);
  struct LetGo {  // a failed check leaves no load held behind it
    HeldLoads& store;
    ~LetGo() { store.let_go(); }
  } let_go{*store};

  const std::vector<testing::KeyringCall> rows = testing::keyring_calls();
  ASSERT_EQ(rows.size(), kKeyringCommands.size());
  std::size_t loads = 0;
  for (const testing::KeyringCall& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_NE(std::find(kKeyringCommands.begin(), kKeyringCommands.end(), row.command), kKeyringCommands.end());
    store->hold();
    auto ending = std::make_shared<std::optional<shell::CallAnswer>>();
    auto answer = std::make_shared<std::promise<shell::CallAnswer>>();
    shell::IpcCall call;
    call.command = std::string(row.command);
    call.payload = row.args;
    call.window = "main";
    call.reply = [answer](shell::CallAnswer given) { answer->set_value(std::move(given)); };
    call.ending_answer = [ending](shell::CallAnswer given) { *ending = std::move(given); };
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(call)));
    ASSERT_TRUE(store->wait_for_loads(++loads)) << "the call never reached the keyring";

    ASSERT_TRUE(ending->has_value()) << "no ending words were given";
    EXPECT_FALSE((*ending)->ok);
    EXPECT_EQ((*ending)->value, shell::OrderedJson(std::string(credentials::kKeyringStoppedText)));
    auto answered = answer->get_future();
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "answered while it waits";
    store->let_go();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer once let go";
  }
  runtime->shutdown();
}

// A command of the table that the program's commands lack (renamed, say) stops the start.
TEST(VaultLaneTest, AKeyringCommandTheProgramLacksIsAFaultOfTheTable) {
  const CommandTable table = program_command_table();
  std::vector<command::CommandSpec> commands(table.commands().begin(), table.commands().end());
  std::erase_if(commands, [](const command::CommandSpec& spec) { return spec.name == "companion_read_landed_clip"; });
  EXPECT_THROW(answer_keyring_waits_at_end(commands), std::logic_error);
}

}  // namespace
}  // namespace palisor::companion
