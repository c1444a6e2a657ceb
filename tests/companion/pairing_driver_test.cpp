// The pairing driver and commands on an in-process bridge: a whole pairing with the phone's own
// derivation, hostile phones in one table, rejected and stale events, the start command's edge
// cases, a failed store, and the expected-revision guard.
#include "capture_sink.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_commands.hpp"
#include "core/base64.hpp"
#include "pairing_world.hpp"
#include "sim_phone_pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
using namespace std::chrono_literals;
using testing::PhonePairing;
using testing::ScopedCapture;

// Tests compare posted lines as whole strings, so these spell out the exact text, including key
// order and spacing, that the helper receives.
const std::string kStartLine = R"({"type":"start_pairing"})";
const std::string kCancelLine = R"({"type":"cancel_pairing"})";

template <class F>
bool eventually(F done) {
  // Polls up to 1000 times with a 5 ms sleep, so a condition that never holds costs at least five
  // seconds before the result is false. One that already holds returns without sleeping.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // The last sleep may have been the one in which the condition became true, so it is tested once
  // more.
  return done();
}

// Start, candidate and the phone's answer to the pair_init; answers the pair_init's payload.
nlohmann::json exchange(PairingWorld& world, PhonePairing& phone) {
  // googletest's fatal assertions need a function returning void, and this one returns the
  // payload. Failures are therefore only recorded, and the steps below must themselves cope with
  // missing lines or a key of the wrong size.
  EXPECT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  // Reading the posted lines also takes them, so the next read holds only what came after. That is
  // why the candidate below accounts for exactly one line, the pair_init.
  EXPECT_EQ(world.posted(), (std::vector<std::string>{"<start>", kStartLine}));
  world.candidate();
  const auto lines = world.posted();
  EXPECT_EQ(lines.size(), 1u);
  nlohmann::json init = lines.empty() ? nlohmann::json() : pair_payload(lines[0]);
  const auto key = PhonePairing::field_bytes(init, "pub_key");
  EXPECT_EQ(key.size(), 32u);
  // A span with a fixed extent of 32 has undefined behaviour when built over another number of
  // bytes, so a key of the wrong size leaves the phone silent instead.
  if (key.size() == 32) world.phone_says(phone.respond(std::span<const std::uint8_t, 32>(key.data(), 32)));
  return init;
}

TEST(PairingDriver, APairingShowsTheCodeStoresTheRecordThenAcknowledges) {
  PairingWorld world;
  PhonePairing phone;
  const nlohmann::json init = exchange(world, phone);
  EXPECT_EQ(init["v"], 2);
  EXPECT_EQ(init["protocol_version"], 2);
  // The expected code comes from the phone's own derivation, so a match means both sides reached
  // the same result from the exchanged keys.
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "code"}, {"code", phone.code()}}));

  handle_pairing_event(*world.app, ev::UserConfirm{}, "companion_confirm_pairing");
  auto lines = world.posted();
  ASSERT_EQ(short_lines(lines), std::vector<std::string>{"pair_confirm"});
  EXPECT_TRUE(phone.confirm_matches(PhonePairing::field_bytes(pair_payload(lines[0]), "mac")));
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "waiting"}}));

  // Counted just before the commit, so that the check for one more event below measures the commit
  // alone, whatever was emitted earlier.
  const std::size_t connected_before = world.events("companion:connected").size();
  world.phone_says(phone.commit());
  lines = world.posted();
  // A commit that succeeds posts three lines in a fixed order: the acknowledgement to the phone,
  // the pin for the helper, then the end of pairing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(short_line(lines[0]), "pair_commit_ack");
  EXPECT_TRUE(phone.ack_matches(PhonePairing::field_bytes(pair_payload(lines[0]), "mac")));
  EXPECT_EQ(lines[1], R"({"device_id":"phone-1","name":"Palisor","type":"set_pin"})");
  EXPECT_EQ(lines[2], kCancelLine);
  // The connection is announced gone before the committed status.
  std::vector<std::string> order;
  for (const auto& event : world.shell->events()) order.push_back(event.name);
  // The size is unsigned, so subtracting 2 from a shorter list would wrap round to a huge index.
  // The fatal check stops the test first.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "companion:connected");
  EXPECT_EQ(order.back(), "companion:pairing");
  EXPECT_EQ(world.events("companion:connected").size(), connected_before + 1);
  EXPECT_EQ(world.events("companion:connected").back(), R"({"connected":false})");
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "committed"}, {"deviceName", "Palisor"}}));

  const auto record = world.stored();
  ASSERT_TRUE(record);
  // The stored key is compared with the one the phone derived for itself. Reading it back from the
  // bridge would only show that the bridge agrees with itself.
  EXPECT_EQ(record->k_pair_b64, base64::encode(phone.derived().k_pair.view()));
  EXPECT_EQ(record->pairing_id, phone.derived().pairing_id);
  EXPECT_EQ(record->device_id, "phone-1");
  EXPECT_EQ(record->device_name, "Palisor");
  EXPECT_EQ(record->epoch, 0u);
  // A commit stores the record as unconfirmed, and the listing below reports it in the same state.
  EXPECT_FALSE(record->confirmed);
  // The ceremony has ended: its window is closed.
  EXPECT_FALSE(world.bridge->pairing.window.pending());
  EXPECT_EQ(world.list().value().dump(),
            R"([{"id":"phone-1","name":"Palisor","confirmed":false}])");
}

// One row of the table. The test brings a fresh world as far as the pair_init, runs the act, then
// compares lines, phase and warnings and checks that nothing was stored.
struct Hostile {
  const char* name;
  std::function<void(PairingWorld&, PhonePairing&)> act;  // after the phone answered the pair_init
  std::vector<std::string> lines;                          // posted by the act
  nlohmann::json phase;                                    // the last published phase
  std::vector<std::string> detail_warnings;
  // Rows that set this to false leave the pair_init unanswered, so that the act can supply its own
  // bad key or cancel before any key has arrived.
  bool respond = true;
};

TEST(PairingDriver, HostilePhonesNeverGetARecord) {
  const nlohmann::json cancelled = {{"phase", "failed"}, {"reason", "cancelled"}};
  // What the helper is told when a failure still leaves the window open: stop this pairing, then
  // start scanning again. Rows that end for good expect only the cancel line.
  const std::vector<std::string> retry = {kCancelLine, kStartLine};
  // Takes the first list by value and appends to that copy, so the shared retry list stays
  // unchanged. One pair_cancel joined to retry gives three expected lines.
  const auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // Reads and drops the pair_confirm line, so that a row's expected lines hold only what came
  // after the confirmation.
  const auto confirm = [](PairingWorld& world) {
    handle_pairing_event(*world.app, ev::UserConfirm{}, "companion_confirm_pairing");
    world.posted();
  };
  const std::vector<Hostile> rows = {
      {"a wrong commit MAC",
       [&](PairingWorld& world, PhonePairing&) {
         // The confirmation has to come first. Without it a commit is refused as a protocol
         // violation, as a later row shows, and its MAC would not be what fails.
         confirm(world);
         world.phone_says(PhonePairing::commit_with(std::vector<std::uint8_t>(16, 0x5a)));
       },
       with({"pair_cancel cancelled"}, retry), cancelled, {"pairing failed: reason=cancelled detail=bad_mac"}},
      {"an all-zero key",
       [](PairingWorld& world, PhonePairing&) { world.phone_says(PhonePairing::response_with_key(std::vector<std::uint8_t>(32, 0))); },
       retry, cancelled, {"pairing failed: reason=cancelled detail=zero_shared_secret"}, false},
      {"a 31-byte key",
       [](PairingWorld& world, PhonePairing&) { world.phone_says(PhonePairing::response_with_key(std::vector<std::uint8_t>(31, 9))); },
       {}, {{"phase", "scanning"}}, {}, false},
      {"pair_commit before confirm", [](PairingWorld& world, PhonePairing& phone) { world.phone_says(phone.commit()); },
       with({"pair_cancel cancelled"}, retry), cancelled, {"pairing failed: reason=cancelled detail=protocol_violation"}},
      {"a second candidate mid-ceremony", [](PairingWorld& world, PhonePairing&) { world.candidate("phone-2", "Other"); },
       retry, cancelled, {"pairing failed: reason=cancelled detail=candidate_reemitted"}},
      {"the phone cancels three times",
       [&](PairingWorld& world, PhonePairing&) {
         // The first two cancels are each answered with a retry, and a new candidate brings the
         // next pair_init. The third, after the loop, ends the pairing: only the cancel line is
         // posted and the reason becomes window_closed.
         for (int i = 0; i < 2; ++i) {
           world.phone_says(PhonePairing::cancel("cancelled"));
           EXPECT_EQ(world.posted(), retry);
           world.candidate();
           world.posted();  // the next pair_init
         }
         world.phone_says(PhonePairing::cancel("cancelled"));
       },
       {kCancelLine}, {{"phase", "failed"}, {"reason", "window_closed"}}, {}, false},
      {"silence past the window",
       [](PairingWorld& world, PhonePairing&) {
         world.clock.advance(kPairingWindow);
         // The timeout may be handled after the clock call returns, so the status is polled. A
         // phase without a reason reads as an empty string and keeps the polling going.
         EXPECT_TRUE(eventually([&] { return world.last_phase().value("reason", "") == "timeout"; }));
       },
       {"pair_cancel timeout", kCancelLine}, {{"phase", "failed"}, {"reason", "timeout"}}, {}},
      {"the helper reports the pairing failed",
       [](PairingWorld& world, PhonePairing&) {
         // This cancel uses up one retry and leaves the ceremony scanning with no phone in play,
         // so the helper's failure then ends it without a pair_cancel line.
         world.phone_says(PhonePairing::cancel("cancelled"));  // back to scanning
         world.posted();
         world.helper_says(R"({"type":"pairing_failed","message":"no"})");
       },
       {kCancelLine}, {{"phase", "failed"}, {"reason", "window_closed"}}, {}, false},
  };
  for (const Hostile& row : rows) {
    SCOPED_TRACE(row.name);
    PairingWorld world;
    PhonePairing phone;
    // Set up before the pairing starts, so a stray warning from any step of the row makes the
    // comparison below fail.
    ScopedCapture capture;
    ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
    world.candidate();
    // Taking the last line also clears the start lines and the pair_init, so the comparison after
    // the act begins from nothing.
    const auto init = pair_payload(world.posted().back());
    if (row.respond) {
      const auto key = PhonePairing::field_bytes(init, "pub_key");
      world.phone_says(phone.respond(std::span<const std::uint8_t, 32>(key.data(), 32)));
    }
    row.act(world, phone);
    // Both sides go through the same shortening, so a row can write "pair_cancel timeout" in place
    // of the full message.
    EXPECT_EQ(short_lines(world.posted()), short_lines(row.lines));
    EXPECT_EQ(world.last_phase(), row.phase);
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget), row.detail_warnings);
    EXPECT_FALSE(world.stored());
  }
}

TEST(PairingDriver, RejectedEventsAreLoggedOnlyForCommandsAndStaleStatusesStayUnpublished) {
  PairingWorld world;
  ScopedCapture capture;
  // A confirm while nothing runs: the command's name in the warning, nothing emitted.
  handle_pairing_event(*world.app, ev::UserConfirm{}, "companion_confirm_pairing");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            std::vector<std::string>{
                "companion_confirm_pairing: event rejected — ceremony not in an accepting state — ignored"});
  EXPECT_TRUE(world.events("companion:pairing").empty());

  // A helper's bond refusal after the ceremony failed: no pairing log line, nothing posted.
  ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  handle_pairing_event(*world.app, ev::Cancel{true}, "companion_cancel_pairing");
  world.posted();
  world.helper_says(R"({"type":"bond_refused","message":"x"})");
  // The capture runs through the whole test, so the single warning is still the one from the early
  // confirm. Neither the cancel nor the late refusal added another.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget).size(), 1u);
  EXPECT_TRUE(world.posted().empty());

  // A retried failure whose status is replaced before its actions run is never published.
  PairingWorld quick;
  ASSERT_TRUE(start_pairing(*quick.app, *quick.bridge).has_value());
  quick.candidate();
  // Advancing changes the state and returns the actions to run later. Advancing twice before
  // running either set recreates an overlap in which the first status is out of date by the time
  // its actions run.
  auto retried = advance_pairing_ceremony(*quick.bridge, quick.clock, ev::Cancel{false});
  auto ended = advance_pairing_ceremony(*quick.bridge, quick.clock, ev::Cancel{true});
  const std::size_t before = quick.events("companion:pairing").size();
  run_pairing_actions(*quick.app, *quick.bridge, std::move(retried));
  EXPECT_EQ(quick.events("companion:pairing").size(), before);
  run_pairing_actions(*quick.app, *quick.bridge, std::move(ended));
  EXPECT_EQ(quick.last_phase(), (nlohmann::json{{"phase", "failed"}, {"reason", "window_closed"}}));
  const auto payload = nlohmann::json::parse(quick.events("companion:pairing").back());
  // The published revision is the current one, so the page ends up with the state the bridge
  // really holds.
  EXPECT_EQ(payload["revision"], snapshot_pairing_status(*quick.bridge).revision);
}

TEST(PairingCommands, ASecondStartReEmitsTheStatusAndTouchesNeitherWindowNorHelper) {
  PairingWorld world;
  ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  EXPECT_EQ(world.posted(), (std::vector<std::string>{"<start>", kStartLine}));
  const std::uint64_t window = world.bridge->pairing.window_number;
  ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  EXPECT_TRUE(world.posted().empty());
  EXPECT_EQ(world.bridge->pairing.window_number, window);
  const auto events = world.events("companion:pairing");
  ASSERT_EQ(events.size(), 2u);
  // The payloads are compared as whole strings, so the revision and the time of change must match
  // too. The second start repeats the status without making a new one.
  EXPECT_EQ(events[0], events[1]);

  // Committed ten seconds ago: the start re-emits committed.
  PairingWorld paired;
  PhonePairing phone;
  exchange(paired, phone);
  handle_pairing_event(*paired.app, ev::UserConfirm{});
  paired.phone_says(phone.commit());
  paired.posted();
  paired.clock.advance(10s);
  ASSERT_TRUE(start_pairing(*paired.app, *paired.bridge).has_value());
  EXPECT_TRUE(paired.posted().empty());
  EXPECT_EQ(paired.last_phase(), (nlohmann::json{{"phase", "committed"}, {"deviceName", "Palisor"}}));
}

TEST(PairingCommands, AStartWithoutASupervisorFailsAndClosesTheWindow) {
  PairingWorld world;
  // With no driver the start line cannot be sent. The start has already published scanning by
  // then, so it must take that back with a failed status.
  world.bridge->driver.reset();
  ScopedCapture capture;
  EXPECT_EQ(start_pairing(*world.app, *world.bridge).error(), "BLE driver not running");
  EXPECT_EQ(world.events("companion:pairing").size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(world.events("companion:pairing")[0])["phase"], (nlohmann::json{{"phase", "scanning"}}));
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "failed"}, {"reason", "window_closed"}}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kBridgeTarget),
            std::vector<std::string>{"pairing: helper send failed: BLE driver not running"});
  EXPECT_FALSE(world.bridge->pairing.window.pending());
  // No timer may outlive the failed start, or it could fire later against a window that has
  // already closed.
  EXPECT_EQ(world.clock.pending_timers(), 0u);
}

TEST(PairingDriver, AFailedStoreIsRetriedWithoutAcknowledgement) {
  PairingWorld world;
  PhonePairing phone;
  ScopedCapture capture;
  exchange(world, phone);
  handle_pairing_event(*world.app, ev::UserConfirm{});
  world.posted();
  // Armed after the exchange, so that the failure falls on the write made for the phone's commit.
  world.credentials->fail_next(testing::MemoryCredentialStore::Operation::Set, "the keyring is locked");
  world.phone_says(phone.commit());
  // No pair_commit_ack is among the lines. The phone is told of a cancel instead, so it is not
  // left believing in a pairing that was never stored.
  EXPECT_EQ(short_lines(world.posted()), (std::vector<std::string>{"pair_cancel cancelled", kCancelLine, kStartLine}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kBridgeTarget),
            std::vector<std::string>{"pairing: keyring save failed: the keyring is locked"});
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "failed"}, {"reason", "cancelled"}}));
  EXPECT_FALSE(world.stored());
  // The published status and the ceremony's own phase differ here: the page sees the failure while
  // the ceremony is already scanning for the next attempt.
  EXPECT_EQ(pairing_phase(*world.bridge), PairingPhase::Scanning);
}

TEST(PairingDriver, APhaseSetWithAnExpectedRevisionWaitsForNoOtherChange) {
  PairingWorld world;
  ASSERT_TRUE(start_pairing(*world.app, *world.bridge).has_value());
  const std::uint64_t seen = snapshot_pairing_status(*world.bridge).revision;
  // If seen were 4, this call would expect 5, find 4 and change nothing. The next expects 4 and
  // applies, making 5, and the last has no expectation and makes 6, which is seen + 2.
  set_pairing_phase(*world.app, *world.bridge, StatusPhase::paired("Palisor"), seen + 1);
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "scanning"}}));
  set_pairing_phase(*world.app, *world.bridge, StatusPhase::incomplete(), seen);
  EXPECT_EQ(world.last_phase(), (nlohmann::json{{"phase", "incomplete"}}));
  set_pairing_phase(*world.app, *world.bridge, std::nullopt);
  // Doubled braces are fmt's escape for literal ones. The time can be compared exactly because it
  // is read from the world's own clock, which this test does not advance.
  EXPECT_EQ(world.events("companion:pairing").back(), fmt::format(R"({{"revision":{},"changed_at_ms":{},"phase":null}})", seen + 2,
                                        unix_now_ms(world.clock)));
}

}  // namespace
}  // namespace palisor::companion
