// The live-session commands against a bridge with a driver inbox the test reads: what is stored
// for the replay, what goes to the driver and to the phone (sealed, opened here with the session
// key), the sleep guard's events, and the failure answers.
#include "companion/session/live_session.hpp"

#include "capture_sink.hpp"
#include "session_world.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

using testing::SessionWorld;

// The token tok-1 comes back as session_token in each state text stamped while this session is
// live. allow_flag has to be present, as the reader refuses a timed manifest without it.
constexpr std::string_view kManifest =
    R"({"v":2,"kind":"timed","session_token":"tok-1","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true})";

// Takes text the reader accepts. ASSERT_TRUE cannot be used in a function that returns a value, so
// a failed read is recorded here and the function still goes on to the dereference; a new caller
// should pass readable text and test refusals elsewhere.
Manifest manifest_of(std::string_view text) {
  auto manifest = read_manifest_text(text);
  EXPECT_TRUE(manifest) << manifest.error();
  return *manifest;
}

// The same precondition as manifest_of: the text must be a readable state body, as the expectation
// does not stop the function.
StateBody body_of(std::string_view text) {
  auto body = read_state_body_text(text);
  EXPECT_TRUE(body) << body.error();
  return *body;
}

// The kinds of the driver messages, in order: "start", "opened", "closed", "line:<text>", "sealed".
std::vector<std::string> kinds(const std::vector<DriverMessage>& messages) {
  // A sealed line is reduced to its kind, since its text is encrypted; tests that need the
  // contents use sealed_lines() instead. Any other message type gives "other", so an unexpected
  // message breaks the compared list rather than dropping out of it.
  std::vector<std::string> out;
  for (const auto& message : messages) {
    if (std::holds_alternative<driver::Start>(message)) out.push_back("start");
    else if (std::holds_alternative<driver::SessionOpened>(message)) out.push_back("opened");
    else if (std::holds_alternative<driver::SessionClosed>(message)) out.push_back("closed");
    else if (const auto* line = std::get_if<driver::Line>(&message)) out.push_back(line->sealed ? "sealed" : "line:" + line->text);
    else out.push_back("other");
  }
  return out;
}

// Copies the slot while its mutex is held. The value comes in by reference so that the read
// happens after the lock is taken, not while the arguments are evaluated; the caller must pass the
// mutex that belongs to that slot.
std::optional<std::string> slot(std::mutex& mutex, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex);
  return value;
}

// The open answers with an error here and still leaves a live session behind: token, manifest and
// sleep guard are all in place, so a phone that arrives later can be given the session.
TEST(LiveSessionTest, OpenWithoutAPhoneSessionStoresEverythingForTheReplay) {
  SessionWorld world;
  {
    // The lock ends with this block, because slot() below locks the same mutex and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(world.bridge->last_state_mutex);
    world.bridge->last_state = "stale";
  }
  const auto opened = open_live_session(*world.app, *world.bridge, manifest_of(kManifest));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no established companion session");
  // No "sealed" entry follows, as there is no phone session to seal for; the driver still learns
  // of the session, with its start ahead of the opening.
  EXPECT_EQ(kinds(world.posted()), (std::vector<std::string>{"start", "opened"}));
  const auto manifest = slot(world.bridge->open_manifest_mutex, world.bridge->open_manifest);
  ASSERT_TRUE(manifest);
  // What is stored is the rewritten manifest, not the caller's text: the desktop's name and
  // capabilities have been put in after the version.
  EXPECT_TRUE(manifest->starts_with(R"({"v":2,"desktop_name":"classroom-pc","capabilities":["pldp_settle",)")) << *manifest;
  // A state left from before the open must go, or the replay would give the phone a state that
  // does not belong to this session.
  EXPECT_FALSE(slot(world.bridge->last_state_mutex, world.bridge->last_state));
  EXPECT_EQ(world.bridge->live_session.token, "tok-1");
  EXPECT_EQ(world.inhibitor->held, 1);
  EXPECT_EQ(world.inhibitor->last_reason, "Palisor live Companion observation");
  EXPECT_EQ(world.event_payloads("companion:sleep_guard"), (std::vector<std::string>{R"({"status":"held"})"}));

  // Once the phone is there a second open replaces the session; the held guard stays one event.
  world.establish();
  // This open succeeds because the phone session now exists; the manifest is the same one, so its
  // text must equal the one stored by the first open.
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  const auto sealed = world.sealed_lines();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].type, "open_session");
  EXPECT_EQ(sealed[0].payload, *manifest);
  // The guard taken by the first open is still held, so the second open does not ask for it again
  // and emits no event.
  EXPECT_EQ(world.inhibitor->attempts, 1);
  EXPECT_EQ(world.event_payloads("companion:sleep_guard").size(), 1u);
}

// Each refused manifest can be read, so the refusal comes from the open itself and not from
// manifest_of.
TEST(LiveSessionTest, OpenRefusalsChangeNothing) {
  SessionWorld world;
  // One byte over the limit of 1024, to pair with the accepted token of 1024 bytes at the end of
  // the test.
  const std::string long_token(1025, 't');
  const struct {
    std::string manifest;
    std::string answer;
  } cases[] = {
      {R"({"v":3,"kind":"narrative_voice","session_token":"x"})", "unsupported protocol version: got 3, expected 2"},
      {R"({"v":2,"kind":"timed","session_token":"x","method":"DURATION","buttons":[],"allow_flag":true})",
       "buttons array must not be empty"},
      {R"({"v":2,"kind":"narrative_voice","session_token":")" + long_token + R"("})",
       "session_token is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    const auto opened = open_live_session(*world.app, *world.bridge, manifest_of(c.manifest));
    ASSERT_FALSE(opened) << c.manifest;
    EXPECT_EQ(opened.error(), c.answer);
  }
  // The checks run ahead of every effect: no driver message, no token, no stored manifest and no
  // attempt at the guard, so a refused open needs no undoing.
  EXPECT_TRUE(world.posted().empty());
  EXPECT_FALSE(world.bridge->live_session.token);
  EXPECT_FALSE(slot(world.bridge->open_manifest_mutex, world.bridge->open_manifest));
  EXPECT_EQ(world.inhibitor->attempts, 0);

  // A token of exactly 1024 bytes is taken.
  world.establish();
  // The phone session is needed for a true answer; without it even a valid open reports that no
  // session is established.
  EXPECT_TRUE(open_live_session(*world.app, *world.bridge,
                                manifest_of(R"({"v":2,"kind":"narrative_voice","session_token":")" +
                                            std::string(1024, 't') + R"("})")));
}

TEST(LiveSessionTest, SleepGuardFailureIsReportedOnceAndNeverFailsTheOpen) {
  SessionWorld world;
  world.establish();
  testing::ScopedCapture capture;
  world.inhibitor->refuse = true;
  EXPECT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  // The second open tries the guard again and logs a second warning, but the state is already
  // Failed, so no second event goes out. The log counts attempts, the events count changes.
  EXPECT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  EXPECT_EQ(world.bridge->sleep_guard, SleepGuardState::Failed);
  EXPECT_EQ(world.event_payloads("companion:sleep_guard"), (std::vector<std::string>{R"({"status":"failed"})"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::ble_bridge"),
            (std::vector<std::string>(2, "sleep-guard acquisition failed: logind Inhibit failed: Access denied")));
  world.inhibitor->refuse = false;
  // A failed guard is not final: the next open tries again, and the change from failed to held is
  // a new event.
  EXPECT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  EXPECT_EQ(world.event_payloads("companion:sleep_guard").back(), R"({"status":"held"})");
  ASSERT_TRUE(close_live_session(*world.bridge));
  EXPECT_EQ(world.bridge->sleep_guard, SleepGuardState::None);
  EXPECT_EQ(world.inhibitor->held, 0);
  EXPECT_EQ(world.event_payloads("companion:sleep_guard").size(), 2u);  // the release emits nothing
}

TEST(LiveSessionTest, StateUpdatesAreStoredStampedAndSealed) {
  SessionWorld world;
  world.establish();
  // Without a live session the text carries no session members.
  ASSERT_TRUE(update_live_state(*world.bridge, body_of(R"({"state":"idle"})")));
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  // The bridge's own count replaces what the caller gives: the running state below asks for
  // last_seq_applied 3 and is sent with 17.
  world.bridge->live_session.last_accepted_seq = 17;
  ASSERT_TRUE(update_live_state(*world.bridge, body_of(R"({"state":"mts_pause","prompt":true,"interval":2})")));
  // The interval of a prompting mts_pause is remembered on the session until another state
  // arrives; the running update that follows clears it.
  EXPECT_EQ(world.bridge->live_session.mts_prompt_interval, 2u);
  ASSERT_TRUE(update_live_state(*world.bridge, body_of(R"({"state":"running","elapsed_s":9,"last_seq_applied":3})")));
  EXPECT_FALSE(world.bridge->live_session.mts_prompt_interval);
  ASSERT_TRUE(update_live_state(*world.bridge, body_of(R"({"state":"voice_status","clip_id":"7","status":"receiving"})")));
  const auto sealed = world.sealed_lines();
  // Five lines for four updates: index 0 is the idle state sent before the session, index 1 the
  // open, and the three later states follow at 2 to 4.
  ASSERT_EQ(sealed.size(), 5u);
  EXPECT_EQ(sealed[0].payload, R"({"v":2,"state":"idle"})");
  // Revisions count from 1 within the session. The idle state sent before the open carried none,
  // so mts_pause gets 1 and running gets 2.
  EXPECT_EQ(sealed[2].payload, R"({"v":2,"state":"mts_pause","prompt":true,"interval":2,"session_token":"tok-1","state_revision":1})");
  EXPECT_EQ(sealed[3].type, "update_state");
  EXPECT_EQ(sealed[3].payload, R"({"v":2,"state":"running","elapsed_s":9,"last_seq_applied":17,"session_token":"tok-1","state_revision":2})");
  EXPECT_EQ(sealed[4].type, "update_state_queued");
  // A voice_status goes to a slot of its own and leaves last_state at the running text, so a
  // clip's status does not displace the observation's state in the replay.
  EXPECT_EQ(slot(world.bridge->queued_state_mutex, world.bridge->queued_state), sealed[4].payload);
  EXPECT_EQ(slot(world.bridge->last_state_mutex, world.bridge->last_state), sealed[3].payload);
}

TEST(LiveSessionTest, UpdateFailuresKeepOrDropTheStoredText) {
  SessionWorld world;
  // No phone session: stored for the replay, the sealing's text answered.
  auto updated = update_live_state(*world.bridge, body_of(R"({"state":"countdown","remaining_s":3})"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "no established companion session");
  // The text is stored although the call failed: storing comes before sealing, and the error
  // speaks of the sending alone.
  EXPECT_EQ(slot(world.bridge->last_state_mutex, world.bridge->last_state), R"({"v":2,"state":"countdown","remaining_s":3})");
  // No driver: nothing stored.
  world.bridge->driver.reset();
  updated = update_live_state(*world.bridge, body_of(R"({"state":"idle"})"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "BLE driver not running");
  // A missing driver is found before anything is stored, so the countdown text stays and idle is
  // lost.
  EXPECT_EQ(slot(world.bridge->last_state_mutex, world.bridge->last_state), R"({"v":2,"state":"countdown","remaining_s":3})");
  // The revision counter at its end.
  SessionWorld full;
  full.establish();
  ASSERT_TRUE(open_live_session(*full.app, *full.bridge, manifest_of(kManifest)));
  // The counter stands at the largest 64-bit value, so no higher revision can follow. The update
  // is refused rather than wrapping to 0, which would look older than the states already sent.
  full.bridge->state_revision = std::numeric_limits<std::uint64_t>::max();
  updated = update_live_state(*full.bridge, body_of(R"({"state":"idle"})"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "state revision exhausted");
  // The close falls back to the bare ended state.
  (void)full.posted();
  ASSERT_TRUE(close_live_session(*full.bridge));
  // The ended state would also need a new revision. As there is none, the close leaves out both
  // token and revision and still succeeds, so an exhausted counter cannot keep a session open.
  EXPECT_EQ(slot(full.bridge->ended_state_mutex, full.bridge->ended_state), R"({"v":2,"state":"ended"})");
}

TEST(LiveSessionTest, CloseClearsTheSessionAndTellsDriverAndPhoneInOrder) {
  SessionWorld world;
  world.establish();
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)));
  ASSERT_TRUE(update_live_state(*world.bridge, body_of(R"({"state":"idle"})")));
  {
    std::lock_guard lock(world.bridge->expected_clip_mutex);
    // The clip expected for the open session's token; the close has to drop it along with the
    // session.
    world.bridge->expected_clip = ExpectedClip{"tok-1", 4};
  }
  (void)world.posted();
  ASSERT_TRUE(close_live_session(*world.bridge));
  const auto messages = world.posted();
  // The ended state goes out sealed before the plain close_session line, so the phone is sent the
  // final state ahead of the close.
  EXPECT_EQ(kinds(messages), (std::vector<std::string>{"closed", "sealed", "line:{\"type\":\"close_session\"}"}));
  // The idle update took revision 1, so the ended state gets 2.
  const std::string ended = R"({"v":2,"state":"ended","session_token":"tok-1","state_revision":2})";
  EXPECT_EQ(slot(world.bridge->ended_state_mutex, world.bridge->ended_state), ended);
  EXPECT_FALSE(slot(world.bridge->open_manifest_mutex, world.bridge->open_manifest));
  EXPECT_FALSE(slot(world.bridge->last_state_mutex, world.bridge->last_state));
  EXPECT_FALSE(world.bridge->live_session.token);
  EXPECT_FALSE(world.bridge->expected_clip);

  // A second close with no live session sends the stored ended text again.
  ASSERT_TRUE(close_live_session(*world.bridge));
  // The token is gone by now, so the text is not built anew: the stored one goes out again, still
  // with revision 2.
  const auto again = world.sealed_lines();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "update_state_queued");
  EXPECT_EQ(again[0].payload, ended);
}

TEST(LiveSessionTest, CloseWithoutAnythingStoredOrAPhoneSession) {
  SessionWorld world;
  // Nothing open, nothing ended, no phone session: the bare ended state is stored, not sent, and
  // the answer is that of the close line.
  ASSERT_TRUE(close_live_session(*world.bridge));
  EXPECT_EQ(slot(world.bridge->ended_state_mutex, world.bridge->ended_state), R"({"v":2,"state":"ended"})");
  // No sealed line, as there is no phone session; that failure is not passed on, and the close
  // succeeds because its plain line was posted.
  EXPECT_EQ(kinds(world.posted()), (std::vector<std::string>{"closed", "line:{\"type\":\"close_session\"}"}));
  // Without a driver the phone is not told, the slots are cleared all the same.
  ASSERT_TRUE(open_live_session(*world.app, *world.bridge, manifest_of(kManifest)).error() ==
              "no established companion session");
  // The open above failed towards the phone but set the token, so there is something for the close
  // to clear once the driver is gone.
  world.bridge->driver.reset();
  const auto closed = close_live_session(*world.bridge);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "BLE driver not running");
  EXPECT_FALSE(world.bridge->live_session.token);
}

}  // namespace
}  // namespace palisor::companion
