// The checkout offer and revoke against a bridge with an established session: the packet checks
// and the link and peer refusals with their code texts, the sealed offer as the front end wrote
// it, the phone's answer through the inbound road, the 10-second silence on the runtime's clock,
// and two offers for one token, where each removes only its own waiting entry; the bundle
// acknowledgement over two real database files: its refusals, and the sealed "ack" it sends.
#include "companion/checkout/checkout_commands.hpp"

#include "bundle_transfer/ack_command.hpp"
#include "companion/session/inbound.hpp"
#include "core/base64.hpp"
#include "keyed_databases.hpp"
#include "session_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;
using Outcome = std::expected<std::string, std::string>;

// Builds a manifest whose session_token is the given one, so a caller picks whether it matches the
// packet around it. The token is spliced in unescaped, so it must hold nothing that JSON would
// need escaped.
std::string timed(const std::string& token) {
  return R"({"v":2,"kind":"timed","session_token":")" + token +
         R"(","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true})";
}
// `extra` lands directly before the closing brace, so it is either empty or starts with its own
// comma, as in `,"peer_simultaneous":true`.
std::string interval(const std::string& token, std::string_view extra) {
  return R"({"v":2,"kind":"interval","session_token":")" + token +
         R"(","method":"FREQUENCY","buttons":[{"id":1,"label":"B"}],"interval_s":30,"allow_flag":true)" +
         std::string(extra) + "}";
}
// The manifest goes in as a nested JSON object, not as a quoted string, while token and label are
// quoted here. Passing different tokens to this and to the manifest builder yields a packet that
// disagrees with itself.
std::string packet(const std::string& token, const std::string& label, const std::string& manifest) {
  return R"({"token":")" + token + R"(","label":")" + label + R"(","checked_out_at_ms":17,"manifest":)" + manifest + "}";
}

// The first answer of one waiting command, as a Completion keeps it; shared with the runtime's
// timers, which may still hold the sink after the test has its answer.
struct Answer {
  // `first` stays empty until an outcome arrives, which keeps "not answered yet" apart from an
  // answer that is an error.
  struct Slot {
    std::mutex mutex;
    std::optional<Outcome> first;
  };
  // Held by shared_ptr because each sink copies the pointer: a timer that fires after the test's
  // Answer is gone still writes to live memory.
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  AckAnswer sink() const {
    return [slot = slot](Outcome outcome) {
      std::lock_guard lock(slot->mutex);
      // Later outcomes are dropped, so a timer that runs out after the phone has answered cannot
      // overwrite what the test reads.
      if (!slot->first) slot->first = std::move(outcome);
    };
  }
  std::optional<Outcome> now() const {
    std::lock_guard lock(slot->mutex);
    return slot->first;
  }
  // Waits (real time, generously) for the answer the runtime's timer delivers.
  std::optional<Outcome> wait() const {
    // 500 tries with 10 ms between them give at least 5 seconds of real time. After that the empty
    // result fails the caller's comparison instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      if (auto answered = now()) return answered;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

class CheckoutCommandsTest : public ::testing::Test {
 protected:
  // Every test starts with an established session on a connected, capable link, and then takes
  // away only the condition whose refusal it wants to see.
  void SetUp() override {
    world.establish(1);
    link(true, true);
  }
  void link(bool connected, bool capable) {
    std::lock_guard lock(world.bridge->link_mutex);
    world.bridge->link.connected = connected;
    world.bridge->link.checkout_capable = capable;
  }
  // For offers that are refused within the call itself. It does not wait: an offer that is still
  // pending shows up as the error "<no answer yet>", which matches no expected code.
  Outcome offer_now(const std::string& raw) {
    Answer answer;
    offer_checkout(*world.app, world.bridge, raw, answer.sink());
    return answer.now().value_or(Outcome(std::unexpected(std::string("<no answer yet>"))));
  }
  // Offers and revokes are counted together, as both keep their waiting entry in pending_acks.
  std::size_t pending() {
    std::lock_guard lock(world.bridge->pending_acks_mutex);
    return world.bridge->pending_acks.size();
  }
  // Takes the inbound road as a sealed frame. The counter is raised before use, so the first frame
  // carries 1 and each later one a number higher by one.
  void phone_says(const std::string& payload) { world.dispatch(SessionWorld::cmd_event(world.phone_frame(payload, ++seq))); }

  SessionWorld world;
  std::uint64_t seq = 0;
};

TEST_F(CheckoutCommandsTest, ThePacketIsCheckedBeforeTheLinkAndTheLinkBeforeThePeer) {
  struct Case {
    std::string name;
    std::string raw;
    bool connected, capable;
    std::vector<std::string> capabilities;
    std::string expected;
  };
  const std::string tok = "tok-abcdefgh";
  // The order of checks shows in rows that break two rules: the foreign manifest token on a dead
  // link must still answer packet-invalid. The label limit is held from both sides: 41 characters
  // are refused as a packet, while 40 get past that check and reach the not-connected refusal.
  const std::vector<Case> cases = {
      {"not json", "{", true, true, {}, "checkout:packet-invalid"},
      {"empty token", packet("", "L", timed("")), true, true, {}, "checkout:packet-invalid"},
      {"label of 41", packet(tok, std::string(41, 'x'), timed(tok)), true, true, {}, "checkout:packet-invalid"},
      {"other manifest token while not connected", packet(tok, "L", timed("tok-other")), false, false, {},
       "checkout:packet-invalid"},
      {"manifest without buttons",
       packet(tok, "L", R"({"v":2,"kind":"timed","session_token":")" + tok + R"(","method":"DURATION","buttons":[]})"),
       true, true, {}, "checkout:packet-invalid"},
      {"not connected", packet(tok, std::string(40, 'x'), timed(tok)), false, true, {}, "checkout:not-connected"},
      {"not capable", packet(tok, "L", timed(tok)), true, false, {}, "checkout:not-capable"},
      {"peer without frequency_peer", packet(tok, "L", interval(tok, R"(,"peer_simultaneous":true)")), true, true,
       {"other"}, "checkout:peer-unsupported"},
  };
  for (const Case& c : cases) {
    link(c.connected, c.capable);
    {
      // The inner block releases the mutex before offer_now runs. The offer has to consult the
      // capabilities itself, and a std::mutex must not be locked again by the thread that holds
      // it.
      std::lock_guard lock(world.bridge->capabilities_mutex);
      world.bridge->phone_capabilities = c.capabilities;
    }
    const Outcome outcome = offer_now(c.raw);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
  }
  // Checked once after the loop, so a single row that sent a line or left an entry behind fails
  // the test.
  EXPECT_TRUE(world.sealed_lines().empty());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(CheckoutCommandsTest, AnOfferGoesOutAsWrittenAndTheAckAnswersIt) {
  {
    std::lock_guard lock(world.bridge->capabilities_mutex);
    // This is the capability whose absence gives checkout:peer-unsupported for the same kind of
    // manifest, one with peer_simultaneous set.
    world.bridge->phone_capabilities = std::vector<std::string>{"frequency_peer"};
  }
  const std::string raw = packet("tok-abcdefgh", std::string(40, 'x'), interval("tok-abcdefgh", R"(,"peer_simultaneous":true)"));
  Answer answer;
  offer_checkout(*world.app, world.bridge, raw, answer.sink());
  const auto sealed = world.sealed_lines();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].type, "send_checkout");
  // packet_raw must be the base64 of the very text passed in. Parsing the packet and writing it
  // out again could reorder keys or change spacing, and this comparison would then fail.
  EXPECT_EQ(sealed[0].payload, R"({"v":2,"kind":"offer","packet_raw":")" + base64::encode(raw) + R"("})");
  EXPECT_EQ(pending(), 1u);

  phone_says(R"({"v":2,"cmd":"checkout_ack","token":"tok-abcdefgh","outcome":"accepted"})");
  // The outcome word of the phone's message comes back unchanged as the success value.
  EXPECT_EQ(answer.wait(), Outcome("accepted"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(CheckoutCommandsTest, SilenceForTenSecondsAnswersNoResponseAndLeavesNoEntry) {
  Answer offer;
  offer_checkout(*world.app, world.bridge, packet("tok-abcdefgh", "L", timed("tok-abcdefgh")), offer.sink());
  Answer revoke;
  // The token differs from the offer's, so the two commands hold separate entries. No checkout
  // with this token was offered, and the revoke still goes out and waits.
  revoke_checkout(*world.app, world.bridge, "whatever-token", revoke.sink());
  EXPECT_EQ(pending(), 2u);
  // The limit is approached from both sides: at 9 seconds both entries must still wait, and one
  // more second reaches the 10-second deadline.
  world.clock.advance(9s);
  EXPECT_EQ(pending(), 2u);
  world.clock.advance(1s);
  // Silence is a value, not an error: Outcome("no_response") is the success side, unlike the
  // refusals, which come as std::unexpected.
  EXPECT_EQ(offer.wait(), Outcome("no_response"));
  EXPECT_EQ(revoke.wait(), Outcome("no_response"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(CheckoutCommandsTest, OfTwoOffersForOneTokenTheLaterKeepsItsEntry) {
  const std::string raw = packet("tok-abcdefgh", "L", timed("tok-abcdefgh"));
  Answer first;
  offer_checkout(*world.app, world.bridge, raw, first.sink());
  // On the test's clock the first offer starts at 0 and is due at 10 seconds, the second starts at
  // 5 and is due at 15. The advance below stops at 10, where only the first timer is due.
  world.clock.advance(5s);
  Answer second;
  offer_checkout(*world.app, world.bridge, raw, second.sink());
  EXPECT_EQ(first.wait(), Outcome("no_response"));  // replaced and released at once
  world.clock.advance(5s);                           // the first's deadline: it must not take the second's entry
  EXPECT_EQ(pending(), 1u);
  // The phone's answer must still find the second offer's waiting sink. Had the first timer
  // removed the entry by token alone, this message would reach nobody.
  phone_says(R"({"v":2,"cmd":"checkout_ack","token":"tok-abcdefgh","outcome":"duplicate_token"})");
  EXPECT_EQ(second.wait(), Outcome("duplicate_token"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(CheckoutCommandsTest, RevokeAnswersSentencesWhereTheOfferAnswersCodes) {
  link(true, false);
  Answer incapable;
  revoke_checkout(*world.app, world.bridge, "tok-abcdefgh", incapable.sink());
  EXPECT_EQ(incapable.now(), Outcome(std::unexpected(std::string("phone app does not support check-out — update the companion app"))));

  link(true, true);
  {
    std::lock_guard lock(world.bridge->handshake_mutex);
    // Only the session is dropped. The link stays connected and capable, so the refusals that
    // follow come from the session check.
    world.bridge->handshake.established.reset();
  }
  Answer revoked;
  revoke_checkout(*world.app, world.bridge, "tok-abcdefgh", revoked.sink());
  EXPECT_EQ(revoked.now(), Outcome(std::unexpected(std::string("no established companion session"))));
  EXPECT_EQ(offer_now(packet("tok-abcdefgh", "L", timed("tok-abcdefgh"))),
            Outcome(std::unexpected(std::string("checkout:session-missing"))));
  EXPECT_EQ(pending(), 0u);

  // The session is still missing here, yet the expected text is about the link: the connection is
  // checked before the session.
  link(false, true);
  Answer away;
  revoke_checkout(*world.app, world.bridge, "tok-abcdefgh", away.sink());
  EXPECT_EQ(away.now(), Outcome(std::unexpected(std::string("phone not connected"))));
}

// Builds on the same bridge and adds two databases, since an acknowledgement needs both a usable
// link and a stored record that backs it.
class AckBundleTest : public CheckoutCommandsTest {
 protected:
  void SetUp() override {
    CheckoutCommandsTest::SetUp();
    const std::string student = "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');";
    // The flag of exec picks the database: false fills the one with the main rows, true the one
    // with the demo row. The main one gets a returned checkout, one still out with no digest, and
    // a discard's tombstone, so each way of being backed or not has its own token.
    dbs.exec(false, student +
                        "INSERT INTO checked_out_observations (token, student_id, label, manifest, status, "
                        "returned_manifest_sha) VALUES ('tok-main-001', 's1', 'M', '{}', 'returned', '" + sha('a') +
                        "'), ('tok-out-0001', 's1', 'O', '{}', 'checked-out', NULL);"
                        "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('tok-gone-001', '" + sha('c') + "');");
    dbs.exec(true, student +
                       "INSERT INTO checked_out_observations (token, student_id, label, manifest, status, "
                       "returned_manifest_sha) VALUES ('tok-demo-001', 's1', 'D', '{}', 'returned', '" + sha('b') + "');");
  }
  // Gives a well-formed digest when the character is a lowercase hex digit. Different digits stand
  // for different manifests.
  static std::string sha(char digit) { return std::string(64, digit); }
  // The acknowledgement's refusal text, or "<sent>".
  std::string refusal(const std::string& token, const std::string& digest) {
    // The answer is returned directly and no sink is involved, because an acknowledgement does not
    // wait for the phone.
    const auto answer = bundle_transfer::acknowledge_bundle(*world.bridge, *dbs.state(), token, digest);
    return answer ? std::string("<sent>") : answer.error();
  }

  testing::KeyedDatabases dbs{testing::KeyedDatabases::Schema::Latest};
};

TEST_F(AckBundleTest, RefusesWhatTheLinkOrTheDatabasesDoNotBackAndSendsNothing) {
  struct Case {
    std::string name, token, digest;
    bool connected;
    std::string expected;
  };
  // The digest text is the protocol error's own display.
  const std::string upper = std::string(63, 'a') + "A";
  // The last three rows use well-formed digests on a live link, so the databases decide. In the
  // first of them sha('b') is on record, but for tok-demo-001: token and digest must match in the
  // same row.
  const std::vector<Case> cases = {
      {"empty token", "", sha('a'), true, "session_token must not be empty"},
      {"upper-case digest", "tok-main-001", upper, true,
       "manifest_sha256 \"" + upper + "\", must be exactly 64 lowercase hex characters"},
      {"short digest", "tok-main-001", sha('a').substr(1), true,
       "manifest_sha256 \"" + sha('a').substr(1) + "\", must be exactly 64 lowercase hex characters"},
      {"not connected", "tok-main-001", sha('a'), false, "phone not connected"},
      {"returned with another digest", "tok-main-001", sha('b'), true,
       "ack refused: token tok-main-001 sha " + sha('b') + " is not returned/discarded on this desktop"},
      {"still checked out", "tok-out-0001", sha('a'), true,
       "ack refused: token tok-out-0001 sha " + sha('a') + " is not returned/discarded on this desktop"},
      {"tombstone of another digest", "tok-gone-001", sha('d'), true,
       "ack refused: token tok-gone-001 sha " + sha('d') + " is not returned/discarded on this desktop"},
  };
  for (const Case& c : cases) {
    link(c.connected, true);
    EXPECT_EQ(refusal(c.token, c.digest), c.expected) << c.name;
  }

  link(true, true);
  // The token and digest used here are backed by the main database, so the refusal comes from the
  // unavailability alone, and its reason is passed on word for word. It is cleared again so that
  // the next check can get as far as the missing session.
  dbs.state()->set_unavailability_reason("The database is being restored.");
  EXPECT_EQ(refusal("tok-main-001", sha('a')), "The database is being restored.");
  dbs.state()->clear_unavailability_reason();
  {
    std::lock_guard lock(world.bridge->handshake_mutex);
    world.bridge->handshake.established.reset();
  }
  EXPECT_EQ(refusal("tok-main-001", sha('a')), "no established companion session");
  EXPECT_TRUE(world.sealed_lines().empty());
}

TEST_F(AckBundleTest, AnAcknowledgementTheDatabasesBackGoesOutSealed) {
  // A returned checkout in either database with the same digest, or the tombstone of a discard.
  const std::vector<std::pair<std::string, std::string>> backed = {
      {"tok-main-001", sha('a')}, {"tok-demo-001", sha('b')}, {"tok-gone-001", sha('c')}};
  for (const auto& [token, digest] : backed) EXPECT_EQ(refusal(token, digest), "<sent>") << token;
  const auto sealed = world.sealed_lines();
  // Asserted, not just expected, because the loop below indexes `sealed` by the positions of
  // `backed`. The lines must also come out in the order in which the acknowledgements were made.
  ASSERT_EQ(sealed.size(), backed.size());
  for (std::size_t i = 0; i < backed.size(); ++i) {
    EXPECT_EQ(sealed[i].type, "send_bundle");
    EXPECT_EQ(sealed[i].payload, R"({"v":2,"kind":"ack","token":")" + backed[i].first + R"(","manifest_sha256":")" +
                                     backed[i].second + R"("})");
  }
  EXPECT_EQ(pending(), 0u);  // nothing waits for the phone
}

}  // namespace
}  // namespace palisor::companion
