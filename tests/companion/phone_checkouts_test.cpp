// The simulated phone's checkout role against the bridge in process: after a real handshake the
// phone opens the desktop's sealed offer and revoke, its sealed acks answer the waiting commands,
// and a checkout the user deleted on the phone is reported in its reconcile and its tombstone ends
// when the desktop's sealed delete_ack opens on the phone; the reclaim runs over real database files.
#include "bundle_transfer/landed_inbox_ports.hpp"
#include "companion/checkout/checkout_commands.hpp"
#include "core/base64.hpp"
#include "db/statements.hpp"
#include "keyed_databases.hpp"
#include "session_world.hpp"
#include "sim_phone_checkouts.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
using testing::DesktopCheckout;
using testing::PhoneSession;
using testing::SessionWorld;
using Outcome = std::expected<std::string, std::string>;

const std::string kToken = "tok-abcdefgh";
const std::string kPacket =
    R"({"token":"tok-abcdefgh","label":"Maths block","checked_out_at_ms":17,"manifest":{"v":2,"kind":"timed",)"
    R"("session_token":"tok-abcdefgh","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true}})";

// The first answer of a waiting command; the runtime's timer may still hold the sink afterwards.
struct PhoneAnswer {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<Outcome>> first = std::make_shared<std::optional<Outcome>>();
  AckAnswer sink() const {
    return [mutex = mutex, first = first](Outcome outcome) {
      std::lock_guard lock(*mutex);
      if (!*first) *first = std::move(outcome);
    };
  }
  std::optional<Outcome> now() const {
    std::lock_guard lock(*mutex);
    return *first;
  }
};

class PhoneCheckoutsTest : public ::testing::Test {
 protected:
  PhoneCheckoutsTest() : phone(testing::test_pairing_key(), std::string(testing::kTestPairingId)), checkouts(phone) {}

  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    world.registry->manage(dbs.state());
    world.bridge->landed_inbox = bundle_transfer::program_landed_inbox();
    world.store->stored = testing::test_pairing_record(0, true);
    world.dispatch(SessionWorld::cmd_event(phone.hello()));
    std::optional<std::string> confirm;
    for (const std::string& line : SessionWorld::plain_lines(world.posted())) {
      const Json parsed = Json::parse(line);
      if (parsed.value("type", "") == "pair_msg") confirm = phone.confirm(parsed.at("payload"));
    }
    ASSERT_TRUE(confirm);
    world.dispatch(SessionWorld::cmd_event(*confirm));
    (void)world.posted();  // the replay of the absent session
    std::lock_guard lock(world.bridge->link_mutex);
    world.bridge->link.connected = true;
    world.bridge->link.checkout_capable = true;
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  // The desktop's sealed lines as the phone opens them, waited for (real time, generously) until
  // `count` have come: the reconcile runs on the blocking pool.
  std::vector<std::pair<std::string, DesktopCheckout>> desktop_sends(std::size_t count) {
    std::vector<std::pair<std::string, DesktopCheckout>> out;
    for (int i = 0; i < 500 && out.size() < count; ++i) {
      for (const auto& message : world.posted()) {
        const auto* line = std::get_if<driver::Line>(&message);
        if (line == nullptr || !line->sealed) continue;
        auto opened = checkouts.open_line(line->text);
        EXPECT_TRUE(opened) << line->text;
        if (opened) out.emplace_back(Json::parse(line->text).at("type").get<std::string>(), std::move(*opened));
      }
      if (out.size() < count) std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  void phone_sends(const std::vector<std::uint8_t>& frame) { world.dispatch(SessionWorld::cmd_event(frame)); }
  std::string status(const std::string& token) {
    auto connection = db::select_connection(*dbs.state(), false);
    auto text = db::query_text((*connection)->handle(),
                               "SELECT COALESCE((SELECT status FROM checked_out_observations WHERE token = ?1), 'none')",
                               {token});
    return text ? *text : text.error().message;
  }

  testing::TempDir data;
  std::optional<std::string> saved;
  testing::KeyedDatabases dbs{testing::KeyedDatabases::Schema::Latest};
  SessionWorld world;
  PhoneSession phone;
  testing::PhoneCheckouts checkouts;
};

TEST_F(PhoneCheckoutsTest, ThePhoneAnswersOffersAndRevokesAndReportsDeletionsUntilAcknowledged) {
  PhoneAnswer offer;
  offer_checkout(*world.app, world.bridge, kPacket, offer.sink());
  auto sent = desktop_sends(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "send_checkout");
  EXPECT_EQ(sent[0].second.kind, "offer");
  EXPECT_EQ(sent[0].second.token, kToken);
  EXPECT_EQ(sent[0].second.packet, kPacket);
  phone_sends(checkouts.answer(sent[0].second, "accepted"));
  EXPECT_EQ(offer.now(), Outcome("accepted"));
  EXPECT_EQ(checkouts.held(), std::vector<std::string>{kToken});
  // The front end records the checkout, as its data commands do.
  dbs.exec(false,
           "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');"
           "INSERT INTO checked_out_observations (token, student_id, label, manifest) VALUES "
           "('tok-abcdefgh', 's1', 'Maths block', '{}');");

  PhoneAnswer revoke;
  revoke_checkout(*world.app, world.bridge, "tok-never-held", revoke.sink());
  sent = desktop_sends(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "revoke_checkout");
  EXPECT_EQ(sent[0].second.text, R"({"v":2,"kind":"revoke","token":"tok-never-held"})");
  phone_sends(checkouts.answer(sent[0].second, "not_found"));
  EXPECT_EQ(revoke.now(), Outcome("not_found"));

  // Deleted on the phone: reported, reclaimed, acknowledged; the acknowledged tombstone is gone.
  checkouts.delete_checkout(kToken);
  phone_sends(checkouts.reconcile({"frequency_peer"}));
  sent = desktop_sends(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "checkout_delete_ack");
  EXPECT_EQ(sent[0].second.text, R"({"v":2,"kind":"delete_ack","token":"tok-abcdefgh"})");
  EXPECT_TRUE(checkouts.tombstones().empty());
  EXPECT_EQ(status(kToken), "revoked");
  EXPECT_EQ(world.event_payloads("companion:checkout-reclaimed"),
            std::vector<std::string>{R"({"token":"tok-abcdefgh","label":"Maths block"})"});
}

}  // namespace
}  // namespace palisor::companion
