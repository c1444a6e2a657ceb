/*
 * Pins the exact JSON text of state updates sent to the phone, and the errors for bodies that are
 * refused. The first tests push text through the reader and the writer with round_trip(), which
 * turns either outcome into one string that a table can compare. The later ones build messages
 * against a BleBridgeState, whose live session token decides whether a message is stamped and
 * whose state_revision supplies the number. The last two cover that counter at its upper limit and
 * under concurrent callers.
 */
#include "companion/protocol/state_message.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/session/state_stamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace palisor::companion {
namespace {

// The unstamped message the body reads as, or "! " and the reader's error.
std::string round_trip(std::string_view text) {
  auto body = read_state_body_text(text);
  // A written message starts with "{", so this prefix keeps a refusal from being mistaken for
  // output.
  if (!body) return "! " + body.error();
  std::string out;
  // The version comes from this 2 and not from the body, which is why an input with "v":9 still
  // comes out as "v":2.
  write_state_update(StateUpdate{std::move(*body), 2}, out);
  return out;
}

// The first row shows that a version, token or revision inside the body is dropped, since a caller
// may not choose its own stamp. Null counts as absent for optional fields, as with
// active_behaviors and paused, while an empty marked_targets list is kept. The countdown of
// 4294967295 is the largest 32-bit value and must pass unchanged.
TEST(StateMessageTest, BodiesAreWrittenInWireOrderWithAbsentFieldsLeftOut) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"state":"idle","v":9,"session_token":"x","state_revision":3})", R"({"v":2,"state":"idle"})"},
      {R"({"state":"running","elapsed_s":7})", R"({"v":2,"state":"running","elapsed_s":7})"},
      {R"({"state":"running","elapsed_s":0,"marked_targets":[],"active_behaviors":null,"paused":null})",
       R"({"v":2,"state":"running","elapsed_s":0,"marked_targets":[]})"},
      {R"({"interval":4,"prompt":true,"state":"mts_pause"})", R"({"v":2,"state":"mts_pause","prompt":true,"interval":4})"},
      {R"({"state":"countdown","remaining_s":4294967295})", R"({"v":2,"state":"countdown","remaining_s":4294967295})"},
      {R"({"state":"ended"})", R"({"v":2,"state":"ended"})"},
      {R"({"state":"voice_status","status":"transcribe_failed"})", R"({"v":2,"state":"voice_status","status":"transcribe_failed"})"},
      {R"({"status":"entry_added","clip_id":"c1","state":"voice_status"})",
       R"({"v":2,"state":"voice_status","clip_id":"c1","status":"entry_added"})"},
      // Latency times are written in their shortest form, a whole number keeping ".0".
      {R"({"state":"running","elapsed_s":1,"latency_entries":[{"start_elapsed_s":12},{"behavior_id":2,"start_elapsed_s":0.1,"end_elapsed_s":-2.5e-3}]})",
       R"({"v":2,"state":"running","elapsed_s":1,"latency_entries":[{"start_elapsed_s":12.0},{"behavior_id":2,"start_elapsed_s":0.1,"end_elapsed_s":-0.0025}]})"},
      // Empty tag and label lists of an ABC entry are left out.
      {R"({"state":"running","elapsed_s":1,"entries":[{"c_count":0,"a_count":1,"ts_ms":5,"behavior_id":3,"draft":false,"id":"e","antecedent_tag_ids":[],"consequence_custom_labels":["x"]}]})",
       R"({"v":2,"state":"running","elapsed_s":1,"entries":[{"id":"e","draft":false,"behavior_id":3,"ts_ms":5,"a_count":1,"c_count":0,"consequence_custom_labels":["x"]}]})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

// Because the input order is reversed, a writer that merely copied the order it was given would
// fail here. The last_seq_applied value is the largest 64-bit number, which would lose digits if
// it passed through a double. The second duration entry has no end, and its key is left out
// instead of being written as null.
TEST(StateMessageTest, EveryRunningFieldComesOutInItsPlace) {
  // Members given in reverse order.
  const std::string_view in = R"({"last_seq_applied":18446744073709551615,"current_activity_text":"t","current_activity":"a",
    "trial_active":true,"latency_entries":[],"duration_entries":[{"end_elapsed_s":9,"start_elapsed_s":3,"behavior_id":1},
    {"start_elapsed_s":4,"behavior_id":2}],"active_behaviors":[1,2],
    "entries":[{"activity_text":"at","activity_id":"ai","consequence_custom_labels":["c"],"antecedent_custom_labels":["a"],
    "consequence_tag_ids":[4],"antecedent_tag_ids":[3],"c_category":"escape","c_count":2,"a_count":1,"ts_ms":99,
    "behavior_ids":[1,2],"behavior_id":1,"draft":true,"id":"e1"}],"kind":"abc","frequency_undo_subject":"peer",
    "frequency_peer_total":3,"frequency_peer_counts":{"1":3},"frequency_undo_target_id":5,"frequency_total":6,
    "frequency_counts":{"2":6},"marked_targets":[1],"interval_remaining_s":8,"total":10,"interval":2,"paused":false,
    "elapsed_s":30,"state":"running"})";
  EXPECT_EQ(round_trip(in),
            R"({"v":2,"state":"running","elapsed_s":30,"paused":false,"interval":2,"total":10,"interval_remaining_s":8,)"
            R"("marked_targets":[1],"frequency_counts":{"2":6},"frequency_total":6,"frequency_undo_target_id":5,)"
            R"("frequency_peer_counts":{"1":3},"frequency_peer_total":3,"frequency_undo_subject":"peer","kind":"abc",)"
            R"("entries":[{"id":"e1","draft":true,"behavior_id":1,"behavior_ids":[1,2],"ts_ms":99,"a_count":1,"c_count":2,)"
            R"("c_category":"escape","antecedent_tag_ids":[3],"consequence_tag_ids":[4],"antecedent_custom_labels":["a"],)"
            R"("consequence_custom_labels":["c"],"activity_id":"ai","activity_text":"at"}],"active_behaviors":[1,2],)"
            R"("duration_entries":[{"behavior_id":1,"start_elapsed_s":3,"end_elapsed_s":9},{"behavior_id":2,"start_elapsed_s":4}],)"
            R"("latency_entries":[],"trial_active":true,"current_activity":"a","current_activity_text":"t",)"
            R"("last_seq_applied":18446744073709551615})");
}

TEST(StateMessageTest, RefusesBodiesOfTheWrongShape) {
  // A complete set of required entry fields, to which rows append one bad member. The row for a
  // missing id uses substr(9) to cut off the leading "id":"e", which is exactly nine characters
  // long, so id must stay first and keep that length.
  const std::string_view E = R"("id":"e","draft":false,"behavior_id":1,"ts_ms":1,"a_count":0,"c_count":0)";
  // Each row pairs a body with its full error text. An empty text asks only that the body is
  // refused, whatever the wording; the one such row holds 1e400, which is beyond the range of a
  // double. The rows for elapsed_s separate a wrong value from a wrong type: 4294967296 and -1 are
  // invalid values, 1.5 and "1" invalid types.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "state body must be a JSON object"},
      {R"("idle")", "state body must be a JSON object"},
      {R"({"v":2})", "missing field `state`"},
      {R"({"state":3})", "invalid type for `state`"},
      {R"({"state":"paused"})", "unknown variant of `state`, expected one of `idle`, `running`, `mts_pause`, `countdown`, `ended`, `voice_status`"},
      {R"({"state":"idle","state":"idle"})", "duplicate field `state`"},
      {R"({"state":"running"})", "missing field `elapsed_s`"},
      {R"({"state":"running","elapsed_s":4294967296})", "invalid value for `elapsed_s`"},
      {R"({"state":"running","elapsed_s":-1})", "invalid value for `elapsed_s`"},
      {R"({"state":"running","elapsed_s":1.5})", "invalid type for `elapsed_s`"},
      {R"({"state":"running","elapsed_s":"1"})", "invalid type for `elapsed_s`"},
      {R"({"state":"running","elapsed_s":1,"elapsed_s":2})", "duplicate field `elapsed_s`"},
      {R"({"state":"running","elapsed_s":1,"kind":"narrative_voice"})", "invalid value for `kind`, expected one of `interval`, `abc`, `timed`"},
      {R"({"state":"running","elapsed_s":1,"kind":1})", "invalid type for `kind`"},
      {R"({"state":"running","elapsed_s":1,"frequency_counts":{"a":1,"a":2}})", "duplicate key in `frequency_counts`"},
      {R"({"state":"running","elapsed_s":1,"marked_targets":[1,null]})", "invalid type for `marked_targets`"},
      {R"({"state":"running","elapsed_s":1,"latency_entries":[{"start_elapsed_s":1e400}]})", ""},
      {R"({"state":"running","elapsed_s":1,"latency_entries":[{"end_elapsed_s":1}]})", "missing field `start_elapsed_s`"},
      {R"({"state":"running","elapsed_s":1,"duration_entries":[{"start_elapsed_s":1}]})", "missing field `behavior_id`"},
      {R"({"state":"running","elapsed_s":1,"entries":[{)" + std::string(E.substr(9)) + "}]}", "missing field `id`"},
      {R"({"state":"running","elapsed_s":1,"entries":[{)" + std::string(E) + R"(,"antecedent_tag_ids":null}]})",
       "invalid type for `antecedent_tag_ids`"},
      {R"({"state":"running","elapsed_s":1,"entries":[{)" + std::string(E) + R"(,"c_category":"other"}]})",
       "invalid value for `c_category`, expected one of `obtain`, `escape`"},
      {R"({"state":"mts_pause","interval":1})", "missing field `prompt`"},
      {R"({"state":"voice_status","status":"done"})", "invalid value for `status`, expected one of `ready`, `receiving`, `transcribing`, `entry_added`, `send_failed`, `transcribe_failed`"},
      {R"({"state":"voice_status","clip_id":"c"})", "missing field `status`"},
  };
  for (const auto& [in, error] : cases) {
    const std::string out = round_trip(in);
    // Ends the whole test at the first body that is accepted, so later rows do not run; a wrong
    // error text below only records a failure and carries on.
    ASSERT_TRUE(out.starts_with("! ")) << in << " -> " << out;
    if (!error.empty()) {
      EXPECT_EQ(out, "! " + error) << in;
    }
  }
}

TEST(StateMessageTest, TheCommandArgumentIsReadLikeItsText) {
  auto body = read_state_body(Json::parse(R"({"state":"voice_status","status":"ready","v":9})"));
  ASSERT_TRUE(body);
  std::string out;
  write_state_update(StateUpdate{*body, 2}, out);
  EXPECT_EQ(out, R"({"v":2,"state":"voice_status","status":"ready"})");
  // The number's type decides, not its value: 1.0 is a whole number but parses as floating point,
  // so it is refused for elapsed_s.
  EXPECT_FALSE(read_state_body(Json::parse(R"({"state":"running","elapsed_s":1.0})")));
}

TEST(StateMessageTest, StampedWhileALiveSessionIsOpenUnstampedOtherwise) {
  BleBridgeState bridge;
  const StateUpdate idle{state::Idle{}, 2};
  auto unstamped = build_state_message(bridge, idle);
  ASSERT_TRUE(unstamped);
  EXPECT_EQ(*unstamped, R"({"v":2,"state":"idle"})");
  // Counts the bytes of the text above, so an added space or newline would show.
  EXPECT_EQ(unstamped->size(), 22u);
  // An unstamped message must not use up a revision.
  EXPECT_EQ(bridge.state_revision, 0u);

  // The quote inside the token checks that the stamp is escaped as a JSON string.
  bridge.live_session.token = "tok\"1";
  // The counter holds the last revision used: starting from 4, the next message carries 5 and
  // leaves 5 behind.
  bridge.state_revision = 4;
  EXPECT_EQ(build_state_message(bridge, idle), R"({"v":2,"state":"idle","session_token":"tok\"1","state_revision":5})");
  EXPECT_EQ(bridge.state_revision, 5u);
  state::Running running;
  running.elapsed_s = 3;
  // Zero is a real value here and must be written; only an unset field is left out. The stamp
  // follows the last field of the body.
  running.last_seq_applied = 0;
  EXPECT_EQ(build_state_message(bridge, StateUpdate{running, 2}),
            R"({"v":2,"state":"running","elapsed_s":3,"last_seq_applied":0,"session_token":"tok\"1","state_revision":6})");

  EXPECT_EQ(ended_state_message(), R"({"v":2,"state":"ended"})");
  EXPECT_EQ(ended_state_message().size(), 23u);
}

// Starts one below the 64-bit maximum, so exactly one stamped message is left. The next is refused
// instead of wrapping to 0, which would make a new state look older than those before it.
TEST(StateMessageTest, AnExhaustedCounterRefusesStampedMessagesAndKeepsItsValue) {
  BleBridgeState bridge;
  bridge.live_session.token = "tok";
  bridge.state_revision = std::numeric_limits<std::uint64_t>::max() - 1;
  const StateUpdate ended{state::Ended{}, 2};
  EXPECT_EQ(build_state_message(bridge, ended),
            R"({"v":2,"state":"ended","session_token":"tok","state_revision":18446744073709551615})");
  EXPECT_EQ(build_state_message(bridge, ended).error(), "state revision exhausted");
  EXPECT_EQ(bridge.state_revision, std::numeric_limits<std::uint64_t>::max());
  // Without a token no revision is needed, so the ended message can still be built although the
  // counter is used up.
  bridge.live_session.token.reset();
  EXPECT_EQ(build_state_message(bridge, ended), ended_state_message());
}

TEST(StateMessageTest, ConcurrentBuildsTakeDistinctRevisionsInOrder) {
  BleBridgeState bridge;
  bridge.live_session.token = "tok";
  constexpr int kThreads = 8;
  constexpr int kBuilds = 1000;
  // Sized before the threads start. Each thread appends only to its own inner vector, so the test
  // needs no lock of its own.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      state::Countdown countdown;
      countdown.remaining_s = static_cast<std::uint32_t>(t);
      for (int i = 0; i < kBuilds; ++i) {
        const std::string message = *build_state_message(bridge, StateUpdate{countdown, 2});
        // The searched text `"state_revision":` is 17 characters long, so this lands on the first
        // digit; stoull then stops at the closing brace.
        const auto at = message.find("\"state_revision\":") + 17;
        seen[t].push_back(std::stoull(message.substr(at)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& revisions : seen) {
    // is_sorted also accepts equal neighbours; the size of the set below is what rules out
    // repeats.
    EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
    all.insert(revisions.begin(), revisions.end());
  }
  // Eight threads with 1000 builds each give 8000 messages. 8000 distinct values with lowest 1 and
  // highest 8000 leave no room for a gap or a duplicate.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kBuilds});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kBuilds});
  EXPECT_EQ(bridge.state_revision, std::uint64_t{kThreads * kBuilds});
}

}  // namespace
}  // namespace palisor::companion
