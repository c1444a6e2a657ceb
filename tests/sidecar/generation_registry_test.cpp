// The generation registry without a child: request ids, refused ids, the status changes that
// exclude each other, the stream claim, and cancels that wait for a generation that has not
// started (registered, refused, evicted).
#include "sidecar_world.hpp"

#include "sidecar/cancel_generation.hpp"
#include "sidecar/generation_admission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace palisor::sidecar {
namespace {

using testing::SidecarWorld;

// Drives the registry functions directly on a SidecarProcessState, with no inference program
// running. A generation is registered by begin_generation, whose guard releases it at the end of
// its scope, while decide_cancel and mark_generation_completed compete to change its status. A
// cancel for an id that has not started leaves a pending entry, which a registration, a refusal,
// an eviction or a page load later settles. The registry is shared between threads, so the helpers
// read it under registry_mutex; the cancel tests observe the answers through futures.
std::size_t pending_cancels(SidecarProcessState& state) {
  std::lock_guard lock(state.registry_mutex);
  return state.generations.pending_cancels.size();
}

// Returns a copy made under the lock, so callers can compare it after the mutex is free again.
GenerationStatus status(SidecarProcessState& state) {
  std::lock_guard lock(state.registry_mutex);
  return state.generations.status;
}

// The 30 seconds are only an upper bound that turns a lost answer into a failure instead of a
// hang. The future stays unread, so the caller can still call get once.
bool answered(std::future<std::expected<void, std::string>>& future) {
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(GenerationRegistry, RequestIdsAreOneTo128Bytes) {
  std::string euro;
  for (int i = 0; i < 43; ++i) euro += "\xE2\x82\xAC";  // 43 three-byte characters: 129 bytes
  // The limit counts bytes, not characters: 43 euro signs are 129 bytes and fail, while dropping
  // one (126 bytes) and adding "ab" gives exactly 128 and passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {euro, false},
      {euro.substr(3) + "ab", true}};
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id.size());
    // A fresh state for each id keeps an earlier registration from hiding a change made by an
    // invalid one.
    SidecarProcessState state;
    auto guard = begin_generation(state, id);
    EXPECT_EQ(guard.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(guard.error(), kInvalidRequestId);
      EXPECT_FALSE(state.generations.registered) << "an invalid id touches nothing";
    }
  }
}

TEST(GenerationRegistry, RefusedIdsKeepTheNewest64OnceEachAndARegistrationTakesItsOwnOut) {
  SidecarProcessState state;
  // With room for 64 ids, the 65th record pushes out id0, which leaves id1 at the front. The
  // repeated id5 and the empty id that follow must neither add an entry nor push out another.
  for (int i = 0; i < 65; ++i) record_refused_generation(state, "id" + std::to_string(i));
  record_refused_generation(state, "id5");
  record_refused_generation(state, "");
  const auto& finished = state.generations.finished_ids;
  ASSERT_EQ(finished.size(), 64u);
  EXPECT_EQ(finished.front(), "id1");
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "id5"), 1);
  // Registering an id removes it from the refused ones; otherwise a later cancel of this
  // generation would be taken for one of a refused generation and answered at once.
  auto guard = begin_generation(state, std::string("id10"));
  ASSERT_TRUE(guard);
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "id10"), 0);
}

TEST(GenerationRegistry, CompletionCancelAndReleaseExcludeEachOther) {
  SidecarProcessState state;
  {
    auto guard = begin_generation(state, std::string("a"));
    // Completion comes first here, so the cancel that follows finds nothing to do. The next block
    // runs the opposite order, where the cancel wins and completion reports false.
    EXPECT_TRUE(mark_generation_completed(state, "a"));
    EXPECT_EQ(decide_cancel(state, "a").kind, CancelDecision::Kind::Nothing) << "a completed generation is left alone";
  }
  EXPECT_EQ(status(state), GenerationStatus::Completed) << "release keeps a completion";
  {
    auto guard = begin_generation(state, std::string("b"));
    EXPECT_EQ(decide_cancel(state, "b").kind, CancelDecision::Kind::CancelRunning);
    EXPECT_FALSE(mark_generation_completed(state, "b"));
    EXPECT_EQ(decide_cancel(state, "b").kind, CancelDecision::Kind::Nothing) << "a second cancel does nothing";
  }
  EXPECT_EQ(status(state), GenerationStatus::CancelRequested);
  // This guard is kept alive on purpose while "d" registers, so that its release comes after a
  // newer generation has taken over the registry.
  auto stale = begin_generation(state, std::string("c"));
  {
    auto current = begin_generation(state, std::string("d"));
    { auto moved = std::move(*stale); }
    EXPECT_EQ(status(state), GenerationStatus::Running) << "a guard of an older generation changes nothing";
    EXPECT_EQ(decide_cancel(state, "e").kind, CancelDecision::Kind::Nothing) << "another generation runs";
    EXPECT_EQ(progress_request_id(state), std::optional<std::string>("d"));
  }
  // Only the guard of "d" may end the generation. Neither a completion nor a cancel came before
  // it, so the status becomes Ended and progress has no request id left.
  EXPECT_EQ(status(state), GenerationStatus::Ended);
  EXPECT_EQ(progress_request_id(state), std::nullopt);
}

TEST(GenerationRegistry, OneStreamRequestAtATime) {
  SidecarProcessState state;
  {
    // The claim lives as long as the returned object. While it is held, a second claim fails even
    // under another id; leaving the block clears the stored id and lets "b" in.
    auto first = claim_stream_request(state, "a");
    ASSERT_TRUE(first);
    EXPECT_EQ(claim_stream_request(state, "b").error(), "Another stream request is already active");
  }
  EXPECT_EQ(state.stream_request_id, std::nullopt);
  EXPECT_TRUE(claim_stream_request(state, "b"));
}

TEST(GenerationCancel, ACancelBeforeTheGenerationFailsItAndWaitsForItsPermit) {
  SidecarWorld world;
  SidecarProcessState& state = world.state();
  // Nothing is registered yet, so the decision creates a pending entry. A second cancel of the
  // same id must join that entry, or one of the two callers would be left without the shared
  // outcome.
  const CancelDecision first = decide_cancel(state, "y");
  EXPECT_EQ(decide_cancel(state, "y").outcome, first.outcome) << "two cancels of one id share an entry";
  auto cancel = world.cancel("x");
  {
    auto permit = try_generation_permit(state);
    ASSERT_TRUE(permit);
    // The pending cancel of "x" makes the registration fail while the test still holds the permit.
    // Closing the block gives the permit back, and only then is the cancel's answer required.
    EXPECT_EQ(begin_generation(state, std::string("x")).error(), kGenerationCancelled);
    EXPECT_EQ(status(state), GenerationStatus::CancelRequested) << "the failed generation's status stays 1";
  }
  ASSERT_TRUE(answered(cancel));
  EXPECT_TRUE(cancel.get());
  EXPECT_TRUE(try_generation_permit(state)) << "the cancel holds no permit";
}

TEST(GenerationCancel, ARefusalAnswersAWaitingCancelAndLaterCancelsOfItAtOnce) {
  SidecarWorld world;
  auto cancel = world.cancel("x");
  record_refused_generation(world.state(), "x");
  ASSERT_TRUE(answered(cancel));
  EXPECT_TRUE(cancel.get());
  // The refusal is remembered, so this later cancel finds the id among the finished ones and
  // leaves no pending entry behind, as the count below confirms.
  EXPECT_TRUE(world.cancel(std::string("x")).get());
  EXPECT_EQ(pending_cancels(world.state()), 0u);
}

TEST(GenerationCancel, The65thPendingCancelEvictsTheOldest) {
  SidecarWorld world;
  std::vector<std::future<std::expected<void, std::string>>> cancels;
  // Ids id0 to id64 make 65 entries for 64 places, so the last one evicts id0, which is answered
  // with an error while the others go on waiting.
  for (int i = 0; i < 65; ++i) cancels.push_back(world.cancel("id" + std::to_string(i)));
  ASSERT_TRUE(answered(cancels[0]));
  EXPECT_EQ(cancels[0].get().error(), kCancelEvicted);
  EXPECT_EQ(pending_cancels(world.state()), 64u);
  for (int i = 1; i < 65; ++i) {
    // A zero wait only looks at the future: this cancel must still be open until the refusal on
    // the next line settles its own entry.
    EXPECT_EQ(cancels[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << i;
    record_refused_generation(world.state(), "id" + std::to_string(i));
    ASSERT_TRUE(answered(cancels[i]));
    EXPECT_TRUE(cancels[i].get());
  }
}

TEST(GenerationCancel, AMainPageLoadAnswersPendingCancelsAndForgetsRefusedIds) {
  SidecarWorld world;
  auto cancel = world.cancel("x");
  record_refused_generation(world.state(), "y");
  StateRegistry registry;
  // The world owns the state, so the shared pointer gets a deleter that does nothing; a normal one
  // would destroy the state a second time.
  registry.manage(std::shared_ptr<SidecarProcessState>(&world.state(), [](SidecarProcessState*) {}));
  reset_generation_queues_on_load(registry, "recovery", shell::PageLoadPhase::Started);
  reset_generation_queues_on_load(registry, "main", shell::PageLoadPhase::Finished);
  EXPECT_EQ(pending_cancels(world.state()), 1u) << "only the start of a load of main resets";
  reset_generation_queues_on_load(registry, "main", shell::PageLoadPhase::Started);
  ASSERT_TRUE(answered(cancel));
  EXPECT_TRUE(cancel.get());
  EXPECT_TRUE(world.state().generations.finished_ids.empty());
  // Registration succeeds only because the reset removed the entry for "x"; with it still pending,
  // this would return kGenerationCancelled.
  auto guard = begin_generation(world.state(), std::string("x"));
  EXPECT_TRUE(guard) << "the old page's cancel does not fail the new page's generation";
}

TEST(GenerationCancel, APendingCancelSaysItWaitsOnInputUntilItsEntrySettles) {
  SidecarWorld world;
  std::mutex notes_mutex;
  std::vector<std::string> notes;  // "<id> waits" / "<id> no longer"
  // Starts a cancel that records each call of its waiting callback. The id is captured by value
  // because the callback can run after this lambda has returned, while the notes outlive it and
  // are captured by reference.
  auto cancel_noting = [&](const std::string& id) {
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = promise->get_future();
    cancel_generation(
        world.shared_state(), world.app(), id,
        [promise](std::expected<void, std::string> outcome) { promise->set_value(std::move(outcome)); },
        [&, id](bool waits) {
          std::lock_guard lock(notes_mutex);
          notes.push_back(id + (waits ? " waits" : " no longer"));
        });
    return future;
  };
  auto taken = cancel_noting("x");
  auto refused = cancel_noting("y");
  // The permit belongs to the task and is released when the lambda returns, so the cancel of "x"
  // can finish once the failed registration is over.
  auto running = std::async(std::launch::async, [&] {
    auto permit = try_generation_permit(world.state());
    return begin_generation(world.state(), std::string("x")).error();
  });
  // Waiting for the task before refusing "y" fixes the order in which the two entries settle,
  // which the final comparison of notes depends on.
  EXPECT_EQ(running.get(), kGenerationCancelled);
  record_refused_generation(world.state(), "y");
  ASSERT_TRUE(answered(taken));
  ASSERT_TRUE(answered(refused));
  EXPECT_TRUE(taken.get());
  EXPECT_TRUE(refused.get());
  // A cancel of the running generation waits on the child, not on input: it says nothing.
  auto guard = begin_generation(world.state(), std::string("z"));
  ASSERT_TRUE(guard);
  auto permit = try_generation_permit(world.state());
  (void)cancel_noting("z");
  std::lock_guard lock(notes_mutex);
  EXPECT_EQ(notes, (std::vector<std::string>{"x waits", "y waits", "x no longer", "y no longer"}));
}

TEST(GenerationCancel, IdsThatAreNotUsableChangeNothing) {
  SidecarWorld world;
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(std::string(129, 'a'))}) {
    auto cancel = world.cancel(id);
    // A zero wait demands that the answer was given before cancel returned, since an unusable id
    // has no generation to wait for.
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered at once";
    EXPECT_TRUE(cancel.get());
  }
  EXPECT_EQ(pending_cancels(world.state()), 0u);
  EXPECT_FALSE(world.state().generations.registered);
}

}  // namespace
}  // namespace palisor::sidecar
