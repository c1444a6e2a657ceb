// The phone's reconcile message on the whole road: sealed by the phone, opened and routed by the
// bridge, reconciled on the blocking pool over two real database files and the program's landed
// inbox in a data folder of its own: one sealed delete_ack per deleted token before any
// revocation, "companion:checkout-reclaimed" for the reclaimed row, a "local-demo-" token
// acknowledged without touching a database, and a landed bundle that keeps its row from "lost".
#include "bundle_transfer/landed_inbox_ports.hpp"
#include "db/statements.hpp"
#include "keyed_databases.hpp"
#include "session_world.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;

class CheckoutRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    world.registry->manage(dbs.state());
    world.bridge->landed_inbox = bundle_transfer::program_landed_inbox();
    world.establish(1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  std::string status(bool is_demo, const std::string& token) {
    auto connection = db::select_connection(*dbs.state(), is_demo);
    auto text = db::query_text((*connection)->handle(),
                               "SELECT COALESCE((SELECT status FROM checked_out_observations WHERE token = ?1), 'none')",
                               {token});
    return text ? *text : text.error().message;
  }
  // The sealed lines, waited for (real time, generously) until `count` have come.
  std::vector<testing::SealedLine> sealed(std::size_t count) {
    std::vector<testing::SealedLine> all;
    for (int i = 0; i < 500 && all.size() < count; ++i) {
      for (auto& line : world.sealed_lines()) all.push_back(std::move(line));
      if (all.size() < count) std::this_thread::sleep_for(10ms);
    }
    return all;
  }

  testing::TempDir data;
  std::optional<std::string> saved;
  testing::KeyedDatabases dbs{testing::KeyedDatabases::Schema::Latest};
  SessionWorld world;
};

TEST_F(CheckoutRoadTest, DeletedTokensAreAcknowledgedOnceAndOrphansRevokedAfterThem) {
  const std::string rows =
      "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');"
      "INSERT INTO checked_out_observations (token, student_id, label, manifest) VALUES "
      "('tok-out-01', 's1', 'Maths block', '{}'), ('tok-land-01', 's1', 'Landed', '{}');";
  dbs.exec(false, rows);
  std::filesystem::create_directories(data / "com.palisor.app" / "BundleInbox" / "tok-land-01");

  const std::string reconcile =
      R"({"v":2,"cmd":"reconcile","device_id":"phone-1","app_version":"3.1","checkout_tokens":["orphan-0001","local-demo-aa"],)"
      R"("deleted_tokens":["tok-out-01","local-demo-bb","tok-out-01"],"capabilities":["frequency_peer"]})";
  world.dispatch(SessionWorld::cmd_event(world.phone_frame(reconcile, 1)));

  const auto lines = sealed(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].type, "checkout_delete_ack");
  EXPECT_EQ(lines[0].payload, R"({"v":2,"kind":"delete_ack","token":"tok-out-01"})");
  EXPECT_EQ(lines[1].payload, R"({"v":2,"kind":"delete_ack","token":"local-demo-bb"})");
  EXPECT_EQ(lines[2].type, "revoke_checkout");
  EXPECT_EQ(lines[2].payload, R"({"v":2,"kind":"revoke","token":"orphan-0001"})");
  EXPECT_EQ(world.event_payloads("companion:checkout-reclaimed"),
            std::vector<std::string>{R"({"token":"tok-out-01","label":"Maths block"})"});
  EXPECT_EQ(world.event_payloads("companion:capabilities"),
            std::vector<std::string>{R"({"capabilities":["frequency_peer"]})"});
  EXPECT_EQ(status(false, "tok-out-01"), "revoked");
  EXPECT_EQ(status(false, "tok-land-01"), "checked-out");  // its bundle has landed: not lost
  EXPECT_EQ(status(false, "local-demo-bb"), "none");
  EXPECT_EQ(status(true, "local-demo-bb"), "none");
}

}  // namespace
}  // namespace palisor::companion
