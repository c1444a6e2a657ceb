// The pairing ceremony as a pure machine on a manual clock: every transition and rejection in one
// table, then the status record, the phone's view of the keys and MACs, the retry budget, the
// committed quiet time and what a finished attempt leaves behind.
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
namespace act = pairing_action;
namespace cc = companion_crypto;
using namespace std::chrono_literals;

// The phone's side of the exchange, made with the same library the phone's derivation matches.
struct TestPhone {
  // Made once per TestPhone, so a retry with the same object presents the same public key again. A
  // test that wants a second attempt to succeed has to replace the whole phone.
  cc::X25519KeyPair keys = *cc::x25519_generate();
  cc::Bytes transcript;
  std::optional<cc::PairingDerivation> derived;

  // Works out the phone's half from the computer's public key. The transcript takes the computer's
  // key first and the phone's second; swapping them here would change the code, the pairing id and
  // the MACs, and the two sides would no longer agree.
  ev::PhoneResponse respond(const PublicKey& desktop_pub) {
    auto shared = cc::x25519_derive(keys.private_key, desktop_pub);
    transcript = cc::pairing_transcript(desktop_pub, keys.public_key);
    derived = cc::companion_sas_derivation(shared->view(), transcript);
    return ev::PhoneResponse{keys.public_key};
  }
  // Key and transcript are the same for confirm, commit and commit acknowledgement, so the label
  // alone keeps one of these MACs from passing for another.
  Mac16 mac(std::string_view label) const { return cc::session_mac_with_label(derived->k_pair.view(), label, transcript); }
};

// Turns a status into the text the table compares. The digits of a shown code are left out because
// they come from fresh random keys and differ on each run; the derivation test compares them
// instead.
std::string describe(const StatusPhase& phase) {
  switch (phase.kind) {
    case StatusKind::Scanning: return "scanning";
    case StatusKind::Code: return "code";
    case StatusKind::Waiting: return "waiting";
    case StatusKind::Paired: return "paired " + phase.text;
    case StatusKind::Committed: return "committed " + phase.text;
    case StatusKind::Incomplete: return "incomplete";
    // The detail follows a slash when there is one: text "cancelled" with detail "bad_mac" gives
    // "failed cancelled/bad_mac", and without a detail just "failed cancelled".
    case StatusKind::Failed: return "failed " + phase.text + (phase.detail ? "/" + *phase.detail : "");
  }
  // Reached only by a kind the switch doesn't list. Having no default lets the compiler warn when
  // a new kind is added.
  return "?";
}

// Names the action and drops keys, MACs and record contents, which vary from run to run;
// Ceremony::apply keeps those for separate checks. A new action type needs its own branch here, or
// the lambda would end without returning a string.
std::string describe(const PairingAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::SendPairInit>) return "SendPairInit";
        if constexpr (std::is_same_v<A, act::SetStatus>) return "SetStatus(" + describe(a.phase) + ")";
        if constexpr (std::is_same_v<A, act::SendPairConfirm>) return "SendPairConfirm";
        if constexpr (std::is_same_v<A, act::SendPairCancel>) return a.timeout ? "SendPairCancel(timeout)" : "SendPairCancel(cancelled)";
        if constexpr (std::is_same_v<A, act::Persist>) return "Persist";
        if constexpr (std::is_same_v<A, act::StopHelperPairing>) return "StopHelperPairing";
        if constexpr (std::is_same_v<A, act::RestartHelperPairing>) return "RestartHelperPairing";
        if constexpr (std::is_same_v<A, act::Finish>) return "Finish";
      },
      action);
}

// Drives the machine with a private bridge state, a manual clock and a simulated phone. A new
// object per case keeps retry counts, status and keys from leaking into the next one.
class Ceremony {
 public:
  Ceremony() : bridge(std::make_shared<BleBridgeState>()) {}

  // Feeds one event and returns the resulting actions as text, in order. Nothing is carried out: a
  // Persist stores nothing, so the machine learns the outcome only when a test applies
  // RecordStored or RecordStoreFailed.
  std::vector<std::string> apply(PairingEvent event) {
    std::vector<PairingAction> actions = advance_pairing_ceremony(*bridge, clock, std::move(event));
    std::vector<std::string> described;
    for (PairingAction& action : actions) {
      described.push_back(describe(action));
      // Overwritten by each new offer, so after a retry response() answers the latest key. A test
      // that compares keys across attempts must copy the old one first.
      if (auto* init = std::get_if<act::SendPairInit>(&action)) desktop_pub = init->desktop_pub;
      if (auto* confirm = std::get_if<act::SendPairConfirm>(&action)) confirm_mac = confirm->mac;
      // The local pointer hides the member of the same name, hence this->. The move comes after
      // describe() has read the action.
      if (auto* persist = std::get_if<act::Persist>(&action)) this->persist = std::move(*persist);
    }
    return described;
  }

  // Both values come back later: the id and the name in the Persist action, and the name in the
  // "committed Palisor" status.
  ev::Candidate candidate() const { return {"phone-1", "Palisor"}; }
  ev::PhoneResponse response() { return phone.respond(desktop_pub); }
  ev::PhoneCommit good_commit() const { return {phone.mac(cc::labels::kPairCommit)}; }

  // Drives the ceremony from its start into `phase` along the successful path.
  void reach(PairingPhase phase) {
    // A new bridge state is already idle, so Start must not be applied.
    if (phase == PairingPhase::Idle) return;
    apply(ev::Start{});
    // Failed is not a step of the successful path below. A cancel by the user ends the ceremony at
    // once, whereas Cancel{false} would be retried and leave it scanning.
    if (phase == PairingPhase::Failed) {
      apply(ev::Cancel{true});
      return;
    }
    // Each entry moves one phase on, so the list relies on the enumerators running without a gap
    // from Scanning through Exchanging, Displaying, DesktopConfirmed and Committing to Committed.
    // The lambdas build their events when run, since the phone's answer needs the key offered in
    // the step before.
    const std::vector<std::function<void()>> path = {
        [&] { apply(candidate()); },       [&] { apply(response()); },     [&] { apply(ev::UserConfirm{}); },
        [&] { apply(good_commit()); },     [&] { apply(ev::RecordStored{}); }};
    // Displaying, for example, is two after Scanning: the candidate and the phone's key are
    // applied and the loop stops. Scanning itself gives 0 steps.
    const int steps = static_cast<int>(phase) - static_cast<int>(PairingPhase::Scanning);
    for (int i = 0; i < steps; ++i) path[static_cast<std::size_t>(i)]();
    // A failed ASSERT returns from reach() only; the calling test carries on with the ceremony in
    // the wrong phase and may report further failures.
    ASSERT_EQ(this->phase(), phase);
  }

  PairingPhase phase() { return pairing_phase(*bridge); }
  const PairingCeremony& state() const { return bridge->pairing.ceremony; }

  clock::ManualClock clock;
  std::shared_ptr<BleBridgeState> bridge;
  TestPhone phone;
  PublicKey desktop_pub{};
  Mac16 confirm_mac{};
  std::optional<act::Persist> persist;
};

using P = PairingPhase;
using Make = std::function<PairingEvent(Ceremony&)>;

// A failure that may be retried stops the helper's pairing before starting it again, and the rows
// add the failed status after both. The ceremony is then scanning although its status reads
// failed.
const std::vector<std::string> kRetry = {"StopHelperPairing", "RestartHelperPairing"};

std::vector<std::string> plus(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

struct Row {
  const char* name;
  P from;
  // A function and not a ready event, because keys and MACs exist only once this row's ceremony
  // has reached its starting phase.
  Make event;
  std::vector<std::string> actions;
  P to;
};

TEST(PairingCeremony, EveryTransitionAndRejection) {
  const Make start = [](Ceremony&) { return ev::Start{}; };
  const Make candidate = [](Ceremony& c) { return c.candidate(); };
  const Make response = [](Ceremony& c) { return c.response(); };
  const Make confirm = [](Ceremony&) { return ev::UserConfirm{}; };
  const Make commit = [](Ceremony& c) { return c.good_commit(); };
  const Make user_cancel = [](Ceremony&) { return ev::Cancel{true}; };
  const Make phone_cancel = [](Ceremony&) { return ev::Cancel{false}; };
  const Make expired = [](Ceremony&) { return ev::WindowExpired{}; };

  // An empty action list pins that the event is ignored and the phase stays. Retried failures
  // return to Scanning; those that end the ceremony carry Finish and go to Failed. Where the phone
  // is sent a cancel, it comes before the helper is stopped.
  const std::vector<Row> rows = {
      {"start", P::Idle, start, {"SetStatus(scanning)"}, P::Scanning},
      {"start again after a failure", P::Failed, start, {"SetStatus(scanning)"}, P::Scanning},
      {"candidate", P::Scanning, candidate, {"SendPairInit"}, P::Exchanging},
      {"phone key", P::Exchanging, response, {"SetStatus(code)"}, P::Displaying},
      {"user confirms", P::Displaying, confirm, {"SendPairConfirm", "SetStatus(waiting)"}, P::DesktopConfirmed},
      {"phone commits", P::DesktopConfirmed, commit, {"Persist"}, P::Committing},
      {"record stored", P::Committing, [](Ceremony&) { return ev::RecordStored{}; }, {"SetStatus(committed Palisor)"},
       P::Committed},
      {"window ends while storing", P::Committing, expired, {}, P::Committing},
      {"start while scanning", P::Scanning, start, {}, P::Scanning},
      {"start while storing", P::Committing, start, {}, P::Committing},
      {"candidate after committed", P::Committed, candidate, {"StopHelperPairing"}, P::Committed},
      {"candidate after failed", P::Failed, candidate, {"StopHelperPairing"}, P::Failed},
      {"candidate while idle", P::Idle, candidate, {"StopHelperPairing"}, P::Idle},
      {"second candidate mid-exchange", P::Exchanging, candidate,
       plus(kRetry, {"SetStatus(failed cancelled/candidate_reemitted)"}), P::Scanning},
      {"second candidate while displaying", P::Displaying, candidate,
       plus(kRetry, {"SetStatus(failed cancelled/candidate_reemitted)"}), P::Scanning},
      {"all-zero phone key", P::Exchanging, [](Ceremony&) { return ev::PhoneResponse{}; },
       plus(kRetry, {"SetStatus(failed cancelled/zero_shared_secret)"}), P::Scanning},
      {"our own key reflected", P::Exchanging, [](Ceremony& c) { return ev::PhoneResponse{c.desktop_pub}; },
       plus(kRetry, {"SetStatus(failed cancelled/zero_shared_secret)"}), P::Scanning},
      {"phone key while scanning", P::Scanning, response, {}, P::Scanning},
      {"commit before confirm", P::Displaying, [](Ceremony&) { return ev::PhoneCommit{}; },
       plus({"SendPairCancel(cancelled)"}, plus(kRetry, {"SetStatus(failed cancelled/protocol_violation)"})), P::Scanning},
      {"commit MAC wrong in its last byte", P::DesktopConfirmed,
       [](Ceremony& c) {
         ev::PhoneCommit bad = c.good_commit();
         // Flips one bit in the last of the 16 bytes, so a comparison that stopped short of the
         // end would wrongly accept this MAC.
         bad.mac[15] ^= 1;
         return bad;
       },
       plus({"SendPairCancel(cancelled)"}, plus(kRetry, {"SetStatus(failed cancelled/bad_mac)"})), P::Scanning},
      {"commit while exchanging", P::Exchanging, commit, {}, P::Exchanging},
      {"user cancels while scanning", P::Scanning, user_cancel,
       {"StopHelperPairing", "Finish", "SetStatus(failed window_closed)"}, P::Failed},
      {"user cancels with the code shown", P::Displaying, user_cancel,
       {"SendPairCancel(cancelled)", "StopHelperPairing", "Finish", "SetStatus(failed window_closed)"}, P::Failed},
      {"user cancels while storing", P::Committing, user_cancel, {}, P::Committing},
      {"phone cancels", P::Exchanging, phone_cancel, plus(kRetry, {"SetStatus(failed cancelled)"}), P::Scanning},
      {"phone already paired", P::Exchanging, [](Ceremony&) { return ev::PhoneAlreadyPaired{}; },
       {"StopHelperPairing", "Finish", "SetStatus(failed already_paired)"}, P::Failed},
      {"phone already paired while scanning", P::Scanning, [](Ceremony&) { return ev::PhoneAlreadyPaired{}; }, {},
       P::Scanning},
      {"bond refused", P::Scanning, [](Ceremony&) { return ev::HelperBondRefused{}; },
       {"StopHelperPairing", "Finish", "SetStatus(failed bond_refused)"}, P::Failed},
      {"bond refused after failed", P::Failed, [](Ceremony&) { return ev::HelperBondRefused{}; }, {}, P::Failed},
      {"helper pairing failed", P::Scanning, [](Ceremony&) { return ev::HelperPairingFailed{}; },
       {"StopHelperPairing", "Finish", "SetStatus(failed window_closed)"}, P::Failed},
      {"helper pairing refused", P::Exchanging, [](Ceremony&) { return ev::HelperPairingRefused{}; },
       {"StopHelperPairing", "Finish", "SetStatus(failed connection_refused)"}, P::Failed},
      {"helper pairing refused while scanning", P::Scanning, [](Ceremony&) { return ev::HelperPairingRefused{}; }, {},
       P::Scanning},
      {"window ends while scanning", P::Scanning, expired, {"StopHelperPairing", "Finish", "SetStatus(failed timeout)"},
       P::Failed},
      {"window ends after confirm", P::DesktopConfirmed, expired,
       {"SendPairCancel(timeout)", "StopHelperPairing", "Finish", "SetStatus(failed timeout)"}, P::Failed},
      {"window ends after committed", P::Committed, expired, {}, P::Committed},
      {"store failed", P::Committing, [](Ceremony&) { return ev::RecordStoreFailed{}; },
       plus({"SendPairCancel(cancelled)"}, plus(kRetry, {"SetStatus(failed cancelled/persist_failed)"})), P::Scanning},
      {"store failed while idle", P::Idle, [](Ceremony&) { return ev::RecordStoreFailed{}; }, {}, P::Idle},
      {"record stored while displaying", P::Displaying, [](Ceremony&) { return ev::RecordStored{}; }, {}, P::Displaying},
      {"confirm while scanning", P::Scanning, confirm, {}, P::Scanning},
      {"confirm twice", P::DesktopConfirmed, confirm, {}, P::DesktopConfirmed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ceremony ceremony;
    ceremony.reach(row.from);
    // The event is built before it is applied, from the state reach() left behind. The vectors are
    // compared element by element, so a change in the order of actions fails too.
    EXPECT_EQ(ceremony.apply(row.event(ceremony)), row.actions);
    EXPECT_EQ(ceremony.phase(), row.to);
  }
}

TEST(PairingCeremony, BothSidesDeriveTheSameCodeKeyAndMacs) {
  Ceremony ceremony;
  ceremony.reach(P::Exchanging);
  EXPECT_EQ(ceremony.apply(ceremony.response()), std::vector<std::string>{"SetStatus(code)"});
  const PairingStatus shown = snapshot_pairing_status(*ceremony.bridge);
  ASSERT_TRUE(shown.phase);
  EXPECT_EQ(shown.phase->text, ceremony.phone.derived->code);
  // Also rules out a match between two empty codes.
  EXPECT_EQ(shown.phase->text.size(), 6u);

  ceremony.apply(ev::UserConfirm{});
  EXPECT_EQ(ceremony.confirm_mac, ceremony.phone.mac(cc::labels::kPairConfirm));
  ceremony.apply(ceremony.good_commit());
  ASSERT_TRUE(ceremony.persist);
  EXPECT_EQ(ceremony.persist->pairing_id, ceremony.phone.derived->pairing_id);
  EXPECT_EQ(ceremony.persist->device_id, "phone-1");
  EXPECT_EQ(ceremony.persist->name, "Palisor");
  EXPECT_TRUE(std::ranges::equal(ceremony.persist->k_pair.view(), ceremony.phone.derived->k_pair.view()));
  // The acknowledgement MAC already travels with the Persist action, before the record is known to
  // be stored.
  EXPECT_EQ(ceremony.persist->commit_ack, ceremony.phone.mac(cc::labels::kPairCommitAck));
  // No status at the commitment: the user interface keeps showing waiting.
  EXPECT_EQ(snapshot_pairing_status(*ceremony.bridge).phase, StatusPhase::waiting());
}

TEST(PairingCeremony, EachStatusChangeAdvancesTheRevisionAtTheClocksTime) {
  Ceremony ceremony;
  EXPECT_EQ(snapshot_pairing_status(*ceremony.bridge), PairingStatus{});
  ceremony.apply(ev::Start{});
  // Read after the start, yet equal to the time it recorded, because the manual clock moves only
  // when told to.
  const std::uint64_t start_ms = unix_now_ms(ceremony.clock);
  EXPECT_EQ(snapshot_pairing_status(*ceremony.bridge), (PairingStatus{1, start_ms, StatusPhase::scanning()}));
  ceremony.clock.advance(2500ms);
  ceremony.apply(ceremony.candidate());  // no status
  ceremony.apply(ev::Cancel{false});     // one retried failure: one status
  EXPECT_EQ(snapshot_pairing_status(*ceremony.bridge),
            (PairingStatus{2, start_ms + 2500, StatusPhase::failed("cancelled", std::nullopt)}));
  ceremony.apply(ev::Start{});  // still scanning: refused, nothing recorded
  EXPECT_EQ(snapshot_pairing_status(*ceremony.bridge).revision, 2u);

  // Five seconds before the epoch must give 0; converting -5000 ms to an unsigned number would
  // give a huge time instead.
  ceremony.clock.set_utc(clock::WallTime{} - 5s);
  EXPECT_EQ(unix_now_ms(ceremony.clock), 0u);
}

TEST(PairingCeremony, TwoFailuresAreRetriedAndTheThirdEndsTheCeremony) {
  Ceremony ceremony;
  ceremony.reach(P::Scanning);
  // Each pass starts from Scanning, where the previous retry left the ceremony, so no new Start is
  // needed before the next candidate.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ceremony.apply(ceremony.candidate());
    EXPECT_EQ(ceremony.apply(ev::Cancel{false}), plus(kRetry, {"SetStatus(failed cancelled)"}));
    // A start while the retried ceremony scans changes nothing, the failure count included.
    EXPECT_TRUE(ceremony.apply(ev::Start{}).empty());
  }
  ceremony.apply(ceremony.candidate());
  // The same event as in the loop, but the third failure ends the ceremony, and the status text
  // becomes "window_closed" instead of "cancelled".
  EXPECT_EQ(ceremony.apply(ev::Cancel{false}),
            (std::vector<std::string>{"StopHelperPairing", "Finish", "SetStatus(failed window_closed)"}));
  EXPECT_EQ(ceremony.phase(), P::Failed);

  // A new start clears the count: the next failure is retried again.
  ceremony.apply(ev::Start{});
  ceremony.apply(ceremony.candidate());
  EXPECT_EQ(ceremony.apply(ev::Cancel{false}), plus(kRetry, {"SetStatus(failed cancelled)"}));
}

TEST(PairingCeremony, AStoreFailureAfterTheWindowEndedIsTerminal) {
  Ceremony ceremony;
  ceremony.reach(P::Committing);
  // The expiry yields no action while the record is being stored, but it is remembered: the store
  // failure that follows ends the ceremony, where the table's row with the window still open is
  // retried.
  EXPECT_TRUE(ceremony.apply(ev::WindowExpired{}).empty());
  EXPECT_EQ(ceremony.apply(ev::RecordStoreFailed{}),
            (std::vector<std::string>{"SendPairCancel(cancelled)", "StopHelperPairing", "Finish",
                                      "SetStatus(failed window_closed/persist_failed)"}));
  EXPECT_EQ(ceremony.phase(), P::Failed);
}

TEST(PairingCeremony, AStartWithinFifteenSecondsOfACommittedStatusIsIgnored) {
  Ceremony ceremony;
  ceremony.reach(P::Committed);
  ceremony.clock.advance(14900ms);
  EXPECT_TRUE(ceremony.apply(ev::Start{}).empty());
  EXPECT_EQ(ceremony.phase(), P::Committed);
  // 14900 + 100 ms is exactly 15 seconds, and the start is accepted, so the quiet time excludes
  // its upper end. The refused start before it did not restart the wait.
  ceremony.clock.advance(100ms);
  EXPECT_EQ(ceremony.apply(ev::Start{}), std::vector<std::string>{"SetStatus(scanning)"});

  // A status time near the top of the range saturates instead of wrapping round to "long ago".
  Ceremony late;
  late.reach(P::Committed);
  // Adding 15000 ms to this value without saturation would wrap to 14989, a time that looks long
  // past, and the start would be let through.
  late.bridge->pairing.status.changed_at_ms = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_TRUE(late.apply(ev::Start{}).empty());
}

TEST(PairingCeremony, AFinishedAttemptHoldsNoSecretAndTheNextOneUsesAFreshKey) {
  const auto holds_nothing = [](const PairingCeremony& state) {
    EXPECT_FALSE(state.ephemeral);
    EXPECT_FALSE(state.k_pair);
    EXPECT_FALSE(state.transcript);
    EXPECT_FALSE(state.pairing_id);
    EXPECT_FALSE(state.candidate);
    EXPECT_TRUE(state.code.empty());
  };
  Ceremony ceremony;
  ceremony.reach(P::DesktopConfirmed);
  // Copied because the next SendPairInit replaces ceremony.desktop_pub.
  const PublicKey first_key = ceremony.desktop_pub;
  ev::PhoneCommit bad = ceremony.good_commit();
  bad.mac[0] ^= 0x80;
  ceremony.apply(bad);
  holds_nothing(ceremony.state());
  // Checked here and not in holds_nothing, which is also used after a committed ceremony, where
  // this test makes no claim about the public key.
  EXPECT_FALSE(ceremony.state().desktop_pub);

  // The retry offers a new key; the phone's key of the first attempt is refused the second time.
  ceremony.apply(ceremony.candidate());
  EXPECT_NE(ceremony.desktop_pub, first_key);
  // A reused phone key reports the same detail as an all-zero or reflected one. This is the second
  // failure, so it is still retried; one more would end the ceremony.
  EXPECT_EQ(ceremony.apply(ev::PhoneResponse{ceremony.phone.keys.public_key}),
            plus(kRetry, {"SetStatus(failed cancelled/zero_shared_secret)"}));

  ceremony.apply(ceremony.candidate());
  // New keys are needed for this attempt to succeed. Replacing the phone after the candidate is
  // fine, since candidate() uses none of its keys.
  ceremony.phone = TestPhone{};
  ceremony.apply(ceremony.response());
  ceremony.apply(ev::UserConfirm{});
  ceremony.apply(ceremony.good_commit());
  ceremony.apply(ev::RecordStored{});
  EXPECT_EQ(ceremony.phase(), P::Committed);
  holds_nothing(ceremony.state());
}

TEST(PairingCeremony, InjectedRandomnessDecidesTheEphemeralKey) {
  Ceremony ceremony;
  // Set before reach() applies Start, so the test also relies on Start leaving the injected source
  // in place.
  ceremony.bridge->pairing.ceremony.random = [](std::span<std::uint8_t> out) {
    std::ranges::fill(out, std::uint8_t{7});
    return true;
  };
  ceremony.reach(P::Exchanging);
  std::array<std::uint8_t, 32> sevens{};
  sevens.fill(7);
  EXPECT_EQ(ceremony.desktop_pub, cc::x25519_from_private(sevens).public_key);

  // A random source that fails leaves nothing to offer: the window closes.
  Ceremony starved;
  starved.bridge->pairing.ceremony.random = [](std::span<std::uint8_t>) { return false; };
  starved.reach(P::Scanning);
  // The key is made when the candidate arrives, so the start still succeeds. The failure ends the
  // ceremony at once, without using the retries, and no SendPairInit goes out.
  EXPECT_EQ(starved.apply(starved.candidate()),
            (std::vector<std::string>{"StopHelperPairing", "Finish", "SetStatus(failed window_closed)"}));
}

}  // namespace
}  // namespace palisor::companion
