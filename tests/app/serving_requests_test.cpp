// The serving-request registry (store, lookup, removal by id, reset, limits, poisoning), its
// two commands through the dispatcher, and the page-load hook.
#include "core/app_handle.hpp"
#include "app/program_command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "serving_request/serving_requests.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace palisor {
namespace {

// Checks a registry of leases at two levels. The ServingRequests tests call the store, lookup, end
// and reset functions directly, while the fixture tests send commands by name through a fake shell
// and then inspect the same registry object behind them. Two counters carry the rules: the
// generation, which a caller passes to a store and a reset raises, and the lease number, from
// which ids are made. Numbers start at 0 in a fresh registry, so the tests can address leases by
// literal id.
std::shared_ptr<const ServingLease> lease(std::string task) {
  return std::make_shared<const ServingLease>(ServingLease{std::move(task), {}, {}, nullptr});
}

// Throws while holding the lease map, as a failing task would.
void poison(ServingRequests& requests) {
  // The guard lives inside the try block, so unwinding destroys it while the exception is in
  // flight, and that poisons the map. The catch then swallows the exception, leaving only the
  // lock's state behind.
  try {
    auto guard = requests.leases.lock();
    throw std::runtime_error("failed while holding the lease map");
  } catch (const std::runtime_error&) {
  }
}

TEST(ServingRequests, StoredLeasesGetConsecutiveIdsThatAResetNeverReuses) {
  ServingRequests requests;
  EXPECT_EQ(store_serving_lease(requests, 0, lease("digest")).value(), "0");
  EXPECT_EQ(store_serving_lease(requests, 0, lease("digest")).value(), "1");
  reset_serving_requests(requests);
  EXPECT_EQ(requests.generation.load(), 1u);
  EXPECT_EQ(serving_lease_released(requests, "0").error(), "AI serving request expired or was released");
  EXPECT_EQ(serving_lease_released(requests, "1").error(), "AI serving request expired or was released");
  // The store must pass generation 1 now, since 0 went stale with the reset. The number carries on
  // at 2, so an old "0" or "1" can't match a newer lease.
  EXPECT_EQ(store_serving_lease(requests, 1, lease("digest")).value(), "2");
}

TEST(ServingRequests, ResolutionUnderAnOlderGenerationIsRefused) {
  ServingRequests requests;
  reset_serving_requests(requests);
  // Generation 0 was current until the reset raised it to 1, so a lease resolved before the reset
  // can't slip in after it.
  EXPECT_EQ(store_serving_lease(requests, 0, lease("digest")).error(),
            "AI serving request was invalidated during resolution");
  EXPECT_EQ(requests.next_lease_number.load(), 0u);  // no number spent on a refused lease
}

TEST(ServingRequests, HoldsAtMostSixtyFourLeases) {
  ServingRequests requests;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store_serving_lease(requests, 0, lease("t")));
  EXPECT_EQ(store_serving_lease(requests, 0, lease("t")).error(), "Too many pending AI requests");
  // The limit counts leases held, not ids issued: ids "0" to "63" fill the map, and ending "10"
  // frees one place. The next id is "64", so the refused store spent no number and the freed id
  // isn't reused.
  ASSERT_TRUE(end_serving_lease(requests, "10"));
  EXPECT_EQ(store_serving_lease(requests, 0, lease("t")).value(), "64");
}

TEST(ServingRequests, EndingRemovesOnlyTheExactIdAndHoldersKeepTheirLease) {
  ServingRequests requests;
  ASSERT_EQ(store_serving_lease(requests, 0, lease("digest")).value(), "0");
  ASSERT_EQ(store_serving_lease(requests, 0, lease("summary")).value(), "1");
  auto held = serving_lease_released(requests, "1").value();

  // "01" and "1 " would hit lease 1 if ids were read as numbers. Ending an id that matches nothing
  // still counts as success.
  for (const char* other : {"01", "1 ", "", "7"}) ASSERT_TRUE(end_serving_lease(requests, other));
  EXPECT_TRUE(serving_lease_released(requests, "0"));
  EXPECT_TRUE(serving_lease_released(requests, "1"));

  ASSERT_TRUE(end_serving_lease(requests, "1"));
  EXPECT_FALSE(serving_lease_released(requests, "1"));
  EXPECT_EQ(held->task, "summary");
  EXPECT_TRUE(serving_lease_released(requests, "0"));
}

TEST(ServingRequests, PoisonedMapRefusesEveryUseButAResetStillRaisesTheGeneration) {
  ServingRequests requests;
  ASSERT_TRUE(store_serving_lease(requests, 0, lease("digest")));
  poison(requests);
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(store_serving_lease(requests, 0, lease("digest")).error(), poisoned);
  EXPECT_EQ(serving_lease_released(requests, "0").error(), poisoned);
  EXPECT_EQ(end_serving_lease(requests, "0").error().text(), poisoned);
  // The map can't be used any more, yet the generation must still move, so that work begun under
  // generation 0 stays stale.
  reset_serving_requests(requests);
  EXPECT_EQ(requests.generation.load(), 1u);
}

TEST(ServingRequests, PageLoadHookResetsOnlyWhenTheMainPageStartsLoading) {
  StateRegistry registry;
  reset_serving_requests_on_load(registry, "main", shell::PageLoadPhase::Started);  // not registered: nothing
  auto requests = std::make_shared<ServingRequests>();
  registry.manage(requests);
  ASSERT_TRUE(store_serving_lease(*requests, 0, lease("digest")));

  // Each of these three calls misses the trigger in one respect: the phase, the window, or the
  // letter case of its name.
  reset_serving_requests_on_load(registry, "main", shell::PageLoadPhase::Finished);
  reset_serving_requests_on_load(registry, "recovery", shell::PageLoadPhase::Started);
  reset_serving_requests_on_load(registry, "Main", shell::PageLoadPhase::Started);
  EXPECT_EQ(requests->generation.load(), 0u);
  EXPECT_TRUE(serving_lease_released(*requests, "0"));

  reset_serving_requests_on_load(registry, "main", shell::PageLoadPhase::Started);
  EXPECT_EQ(requests->generation.load(), 1u);
  EXPECT_FALSE(serving_lease_released(*requests, "0"));
}

class ServingCommandsTest : public ::testing::Test {
 protected:
  // The dispatcher is local to this constructor, so the handler it returns has to keep working
  // after the dispatcher is gone.
  ServingCommandsTest() {
    registry->manage(requests);
    AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
    Dispatcher dispatcher(std::make_shared<const CommandTable>(program_command_table()), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher.handler();
    shell->set_handlers(std::move(handlers));
  }
  // The handler was built from an app handle made with this same shell; left in place, the two
  // could keep each other alive.
  ~ServingCommandsTest() override { shell->set_handlers({}); }

  // Declared before the runtime that is built on it, because members are constructed in this order
  // and destroyed in reverse.
  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<ServingRequests> requests = std::make_shared<ServingRequests>();
};

TEST_F(ServingCommandsTest, BeginAnswersARefusalTextAndStoresNothing) {
  auto answer = shell->call("begin_serving_request", {{"task", "digest"}, {"model", "some-model"}}).wait();
  EXPECT_FALSE(answer.ok);
  // The dump keeps the JSON quotes, which shows that the refusal is a plain string and not an
  // object.
  EXPECT_EQ(answer.value.dump(), R"("Unknown model: some-model")");
  EXPECT_EQ(requests->next_lease_number.load(), 0u);

  auto missing = shell->call("begin_serving_request", {{"task", "digest"}}).wait();
  EXPECT_EQ(missing.value, "invalid args `model` for command `begin_serving_request`: command "
                           "begin_serving_request missing required key model");
}

TEST_F(ServingCommandsTest, EndAnswersNullWhetherOrNotALeaseWasRemoved) {
  ASSERT_TRUE(store_serving_lease(*requests, 0, lease("digest")));
  auto unknown = shell->call("end_serving_request", {{"id", "5"}}).wait();
  EXPECT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());
  EXPECT_TRUE(serving_lease_released(*requests, "0"));

  auto known = shell->call("end_serving_request", {{"id", "0"}}).wait();
  EXPECT_TRUE(known.ok);
  EXPECT_TRUE(known.value.is_null());
  EXPECT_FALSE(serving_lease_released(*requests, "0"));
}

TEST_F(ServingCommandsTest, EndAnswersThePoisonedLockText) {
  poison(*requests);
  auto answer = shell->call("end_serving_request", {{"id", "0"}}).wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "poisoned lock: another task failed inside");
}

TEST_F(ServingCommandsTest, MissingRegistryIsTheStateError) {
  // The fixture's registry already manages the requests, so this case needs an empty one and its
  // own dispatcher.
  auto empty_registry = std::make_shared<StateRegistry>();
  AppHandle app(empty_registry, shell, runtime, std::make_shared<const config::AppContext>());
  Dispatcher dispatcher(std::make_shared<const CommandTable>(program_command_table()), app);
  shell::IpcCall call;
  call.command = "end_serving_request";
  call.payload = Json{{"id", "0"}};
  shell::CallAnswer answer;
  call.reply = [&answer](shell::CallAnswer a) { answer = std::move(a); };
  // True here doesn't mean the command succeeded: the error arrives through the reply. The answer
  // is read straight afterwards without a wait, so the reply must have run by the time this call
  // returns.
  ASSERT_TRUE(dispatcher.invoke_handler(std::move(call)));
  EXPECT_EQ(answer.value, "state `ServingRequests` is not managed for command `end_serving_request`");
}

}  // namespace
}  // namespace palisor
