// The reconciliation of checkouts with the phone's inventory, over two real database files: the
// reclaim of deleted tokens (acknowledgements, events, tombstones, both databases), orphans
// revoked on the phone, unreported rows marked lost, and the runs that must change nothing: a
// stale pairing generation (before or while waiting for a lock), an unusable main database, an
// unreadable token query, a development build's orphans.
#include "companion/checkout/reconcile.hpp"

#include "capture_sink.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "db/statements.hpp"
#include "fake_shell.hpp"
#include "keyed_databases.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace palisor::companion {
namespace {

using palisor::testing::KeyedDatabases;
using palisor::testing::ScopedCapture;
// The log target the captured messages are filtered by; the tests compare the list for one level,
// so a further message at that level fails them.
constexpr std::string_view kBridge = "palisor_lib::ble_bridge";

// Rows of both databases: "token:status:label" lists.
std::string rows_sql(const std::vector<std::string>& rows) {
  // The student is inserted first because every checkout row refers to 's1'. Each call inserts it
  // again, so the tests seed a database with a single call.
  std::string sql = "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');";
  for (const std::string& row : rows) {
    // For "outmain01:checked-out:Main out" the colons stand at 9 and 21: the token is the first 9
    // characters, the status the 11 characters from position 10, and the label all that follows
    // the second colon. The parts are pasted into the SQL as they are, so none may hold a single
    // quote.
    const auto first = row.find(':');
    const auto second = row.find(':', first + 1);
    sql += "INSERT INTO checked_out_observations (token, student_id, label, manifest, status, status_changed_at) "
           "VALUES ('" + row.substr(0, first) + "', 's1', '" + row.substr(second + 1) + "', '{}', '" +
           row.substr(first + 1, second - first - 1) + "', '2000-01-01 00:00:00');";
  }
  return sql;
}

// Runs the reconciliation over real databases while the inbox and the sealed send are replaced by
// in-memory ports. A test seeds rows, landed_ and digests_, runs the reconciliation, then reads
// sent_, removed_, the shell's events and the row statuses.
class ReconcileWorld {
 public:
  explicit ReconcileWorld(std::string identifier = "com.palisor.app") {
    // The reconciliation is handed only the app handle and the ports, so it finds the databases
    // and the bridge through this registry. They are the same objects the tests read afterwards.
    registry_->manage(dbs_.state());
    registry_->manage(bridge_);
    auto context = std::make_shared<config::AppContext>();
    context->identity.identifier = std::move(identifier);
    app_.emplace(registry_, shell_, runtime_, context);
    // Read through `this` at call time, so a test can still clear data_dir_ after construction.
    ports_.data_dir = [this]() -> std::optional<std::filesystem::path> { return data_dir_; };
    ports_.inbox.is_landed = [this](const std::filesystem::path&, std::string_view token) {
      return landed_.contains(std::string(token));
    };
    // A token without an entry in digests_ has no digest, and then no tombstone is expected for
    // it.
    ports_.inbox.manifest_digest = [this](const std::filesystem::path&, std::string_view token) -> std::optional<std::string> {
      auto found = digests_.find(std::string(token));
      if (found == digests_.end()) return std::nullopt;
      return found->second;
    };
    // Records each removal asked for, also for a token that never landed, and drops the token from
    // landed_ so that a later is_landed answers false.
    ports_.inbox.remove = [this](const std::filesystem::path&, std::string_view token) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      removed_.push_back(std::string(token));
      landed_.erase(std::string(token));
      return {};
    };
    // Keeps type and payload as one string in sending order, so a single comparison checks
    // content, count and order.
    ports_.send_sealed = [this](BleBridgeState&, std::string_view type, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::string(type) + " " + payload);
      return {};
    };
  }
  // Runs before the members are destroyed, so the runtime is shut down while the databases, the
  // shell and the ports still exist.
  ~ReconcileWorld() { runtime_->shutdown(); }

  void rows(bool is_demo, const std::vector<std::string>& rows) { dbs_.exec(is_demo, rows_sql(rows)); }
  // "status" of the row, "none" without one.
  std::string status(bool is_demo, const std::string& token) {
    auto connection = db::select_connection(*dbs_.state(), is_demo);
    // The inner SELECT yields NULL without a row, which COALESCE turns into 'none', so a missing
    // row stays distinct from a failed query. The connection is dereferenced unchecked: ask only
    // about a database that can be selected.
    auto text = db::query_text((*connection)->handle(),
                               "SELECT COALESCE((SELECT status FROM checked_out_observations WHERE token = ?1), 'none')",
                               {token});
    return text ? *text : "error: " + text.error().message;
  }
  // Reads the main database only, as "token=digest" pairs joined by commas. group_concat over no
  // rows is NULL, which becomes the empty string.
  std::string tombstones() {
    auto connection = db::select_connection(*dbs_.state(), false);
    auto text = db::query_text((*connection)->handle(),
                               "SELECT COALESCE(group_concat(token || '=' || manifest_sha256, ','), '') FROM discarded_bundles");
    return text ? *text : "error: " + text.error().message;
  }
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& event : shell_->events()) {
      if (event.name == name) out.push_back(event.payload.dump());
    }
    return out;
  }
  // Passes the generation current at the call, so the claim is fresh; the tests of stale claims
  // capture a generation themselves and call the functions directly.
  void reconcile(const std::vector<std::string>& checkout, const std::vector<std::string>& deleted) {
    reconcile_checkouts(*app_, checkout, deleted, bridge_->pairing_generation.load(), ports_);
  }

  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
  std::shared_ptr<BleBridgeState> bridge_ = std::make_shared<BleBridgeState>();
  // Must stay above runtime_, which is built from it: members are initialised in declaration
  // order.
  clock::ManualClock clock_;
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(clock_);
  std::optional<AppHandle> app_;
  ReconcilePorts ports_;
  // The inbox ports ignore the path itself; the tests vary only whether there is one.
  std::optional<std::filesystem::path> data_dir_ = std::filesystem::path("/data");
  std::set<std::string> landed_;
  std::map<std::string, std::string> digests_;
  // Held by the ports while they change the two lists below. The tests read the lists once the run
  // has returned or its thread is joined.
  std::mutex mutex_;
  std::vector<std::string> removed_;
  std::vector<std::string> sent_;
};

// The exact entry expected in sent_: message type, a space, then the payload with its members in
// wire order.
std::string delete_ack(const std::string& token) {
  return R"(checkout_delete_ack {"v":2,"kind":"delete_ack","token":")" + token + R"("})";
}
std::string revoke(const std::string& token) {
  return R"(revoke_checkout {"v":2,"kind":"revoke","token":")" + token + R"("})";
}

// An absent inventory (nullopt) is not the same as two empty lists: the task applies the
// capabilities, logs, and goes no further.
TEST(CheckoutReconcileTest, AMessageWithoutInventoryAppliesTheCapabilitiesOnly) {
  ReconcileWorld world;
  ScopedCapture capture;
  run_reconcile_task({*world.app_, world.bridge_->pairing_generation.load(), {"frequency_peer"}, std::nullopt},
                     world.ports_);
  EXPECT_EQ(world.bridge_->phone_capabilities, std::vector<std::string>{"frequency_peer"});
  EXPECT_EQ(world.events("companion:capabilities"), std::vector<std::string>{R"({"capabilities":["frequency_peer"]})"});
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kBridge),
            std::vector<std::string>{"reconcile: phone reported no checkout inventory; applied capabilities only"});
}

TEST(CheckoutReconcileTest, AClaimFromBeforeASessionResetIsDropped) {
  ReconcileWorld world;
  world.rows(false, {"lostmain1:checked-out:L"});
  const std::uint64_t captured = world.bridge_->pairing_generation.load();
  world.bridge_->pairing_generation.fetch_add(1);
  ScopedCapture capture;
  // Every part of this claim would leave a trace if applied: the capability "x", a revocation of
  // unknown01, and lostmain1 marked lost because it is not reported.
  run_reconcile_task({*world.app_, captured, {"x"}, ReconcileInventory{{"unknown01"}, {}}}, world.ports_);
  EXPECT_FALSE(world.bridge_->phone_capabilities);
  EXPECT_TRUE(world.events("companion:capabilities").empty());
  EXPECT_TRUE(world.sent_.empty());
  EXPECT_EQ(world.status(false, "lostmain1"), "checked-out");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridge),
            std::vector<std::string>{"reconcile: pairing generation moved since dispatch — dropping stale claim"});
}

TEST(CheckoutReconcileTest, DeletedTokensAreReclaimedOnceEachAndAcknowledgedInOrder) {
  ReconcileWorld world;
  world.rows(false, {"outmain01:checked-out:Main out", "backmain1:returned:Back", "landmain1:lost:Landed"});
  world.rows(true, {"outdemo01:checked-out:Demo out"});
  world.landed_ = {"landmain1"};
  world.digests_ = {{"landmain1", std::string(64, 'a')}};
  ScopedCapture capture;
  // One token for each path: a repeat, a demonstration token, a row already returned, a row found
  // only in the demo database, a token with no row, a landed bundle, and a token that fails the
  // safety check.
  world.reconcile({}, {"outmain01", "outmain01", "local-demo-phone", "backmain1", "outdemo01", "nowhere01",
                       "landmain1", "Unsafe-No-Row"});

  // Eight entries give six acknowledgements: the repeated outmain01 counts once, and the unsafe
  // token gets none, so the phone keeps its tombstone.
  EXPECT_EQ(world.sent_, (std::vector<std::string>{delete_ack("outmain01"), delete_ack("local-demo-phone"),
                                                   delete_ack("backmain1"), delete_ack("outdemo01"),
                                                   delete_ack("nowhere01"), delete_ack("landmain1")}));
  // Only rows whose status changed to revoked raise an event; backmain1 stays returned and is
  // acknowledged silently.
  EXPECT_EQ(world.events("companion:checkout-reclaimed"),
            (std::vector<std::string>{R"({"token":"outmain01","label":"Main out"})",
                                      R"({"token":"outdemo01","label":"Demo out"})",
                                      R"({"token":"landmain1","label":"Landed"})"}));
  EXPECT_EQ(world.status(false, "outmain01"), "revoked");
  EXPECT_EQ(world.status(false, "backmain1"), "returned");
  EXPECT_EQ(world.status(false, "landmain1"), "revoked");
  EXPECT_EQ(world.status(true, "outdemo01"), "revoked");
  EXPECT_EQ(world.tombstones(), "landmain1=" + std::string(64, 'a'));
  // The inbox is cleared even for tokens with no landed bundle, such as nowhere01, but not for the
  // returned row or the demonstration token.
  EXPECT_EQ(world.removed_, (std::vector<std::string>{"outmain01", "outdemo01", "nowhere01", "landmain1"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridge),
            std::vector<std::string>{"reclaim: discard_retained failed for Unsafe-No-Row: unsafe token Unsafe-No-Row — "
                                     "leaving tombstone to retry"});
}

// If a failed lookup in the main database counted as "no row", the search would go on to the demo
// database and reclaim outdemo01 there.
TEST(CheckoutReconcileTest, ALookupErrorIsNoMissingRowAndLeavesTheTokenForTheNextReconcile) {
  ReconcileWorld world;
  world.rows(true, {"outdemo01:checked-out:Demo out"});
  // A landed bundle also spares an unreported row from being marked lost, so a changed status here
  // would point to the reclaim. With the digest below, a reclaim would also leave a tombstone and
  // a removal.
  world.landed_ = {"outdemo01"};
  world.digests_ = {{"outdemo01", std::string(64, 'b')}};
  // Renaming the column makes the lookup fail while the table and its tokens stay in place.
  world.dbs_.exec(false, "ALTER TABLE checked_out_observations RENAME COLUMN label TO title;");
  world.reconcile({}, {"outdemo01", "local-demo-phone"});

  EXPECT_EQ(world.sent_, std::vector<std::string>{delete_ack("local-demo-phone")});
  EXPECT_EQ(world.status(true, "outdemo01"), "checked-out");
  EXPECT_EQ(world.tombstones(), "");
  EXPECT_TRUE(world.removed_.empty());
}

TEST(CheckoutReconcileTest, OrphansAreRevokedOnThePhoneAndUnreportedRowsMarkedLost) {
  ReconcileWorld world;
  world.rows(false, {"keepmain1:checked-out:k", "lostmain1:checked-out:l", "landmain1:checked-out:l",
                     "UNSAFE-LANDED:checked-out:u", "revkmain1:revoked:r", "wasalost1:lost:w"});
  world.rows(true, {"lostdemo1:checked-out:d", "backdemo1:returned:b"});
  // Both tokens count as landed for the port, yet only landmain1 keeps its status: the unsafe
  // token's landing is not accepted, so its row becomes lost.
  world.landed_ = {"landmain1", "UNSAFE-LANDED"};
  world.reconcile({"unknown01", "keepmain1", "revkmain1", "local-demo-abcdef", "backdemo1", "unknown01"}, {});

  // A reported token is revoked if it has no row or its row is already revoked. Unlike deleted
  // tokens, a repeated orphan is sent twice. The returned demo row and the demonstration token
  // draw nothing.
  EXPECT_EQ(world.sent_, (std::vector<std::string>{revoke("unknown01"), revoke("revkmain1"), revoke("unknown01")}));
  EXPECT_EQ(world.status(false, "keepmain1"), "checked-out");
  EXPECT_EQ(world.status(false, "lostmain1"), "lost");
  EXPECT_EQ(world.status(false, "landmain1"), "checked-out");
  EXPECT_EQ(world.status(false, "UNSAFE-LANDED"), "lost");
  EXPECT_EQ(world.status(false, "wasalost1"), "lost");
  EXPECT_EQ(world.status(true, "lostdemo1"), "lost");
  EXPECT_EQ(world.status(true, "backdemo1"), "returned");
  EXPECT_EQ(world.status(false, "unknown01"), "none");
}

TEST(CheckoutReconcileTest, WithoutADataFolderNothingIsReclaimedAndEveryUnreportedRowIsLost) {
  ReconcileWorld world;
  world.data_dir_.reset();
  world.rows(false, {"deldmain1:checked-out:d", "landmain1:checked-out:l"});
  world.landed_ = {"landmain1"};
  ScopedCapture capture;
  // The token is on both lists, and deletion wins: it does not count as live on the phone, so its
  // row is unreported and becomes lost.
  world.reconcile({"deldmain1"}, {"deldmain1"});

  EXPECT_TRUE(world.sent_.empty());  // the deleted token is not phone-live, so it is no orphan either
  EXPECT_EQ(world.status(false, "deldmain1"), "lost");
  // Without a data folder the landed bundle cannot be looked up, so it no longer protects this
  // row.
  EXPECT_EQ(world.status(false, "landmain1"), "lost");
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kBridge),
            std::vector<std::string>{
                "reclaim: no staging root — skipping reclaim of 1 deleted token(s); tombstones will replay next Hello"});
}

TEST(CheckoutReconcileTest, ADevelopmentBuildSendsNoRevocations) {
  // This identifier makes the run count as a development build, which holds back revocations only;
  // unreported rows are still marked lost.
  ReconcileWorld world("com.palisor.dev.local");
  world.rows(false, {"lostmain1:checked-out:l"});
  ScopedCapture capture;
  world.reconcile({"unknown01", "unknown02"}, {});

  EXPECT_TRUE(world.sent_.empty());
  EXPECT_EQ(world.status(false, "lostmain1"), "lost");
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kBridge),
            std::vector<std::string>{"reconciliation: dev build — leaving 2 checkout(s) it did not issue on the phone"});
}

TEST(CheckoutReconcileTest, AnUnreadableTokenQueryChangesNothingInEitherDatabase) {
  ReconcileWorld world;
  world.rows(false, {"lostmain1:checked-out:l"});
  world.rows(true, {"lostdemo1:checked-out:d"});
  // Only the demo database is made unreadable. The main row must stay unchanged too, so the tokens
  // of both databases have to be read before either is written.
  world.dbs_.exec(true, "ALTER TABLE checked_out_observations RENAME TO parked_checkouts;");
  ScopedCapture capture;
  world.reconcile({"unknown01"}, {});

  EXPECT_TRUE(world.sent_.empty());
  EXPECT_EQ(world.status(false, "lostmain1"), "checked-out");
  const auto warnings = capture.sink().messages(logging::Level::Warn, kBridge);
  // Stops the test here on any other count, since the next check indexes the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("reconciliation: could not read the Mac's checkouts (no such table: "
                                      "checked_out_observations) — skipping this round."))
      << warnings[0];
}

TEST(CheckoutReconcileTest, AnUnusableMainDatabaseEndsTheRunBeforeAnyChange) {
  ReconcileWorld world;
  world.rows(false, {"lostmain1:checked-out:l"});
  world.rows(true, {"lostdemo1:checked-out:d"});
  world.dbs_.state()->set_unavailability_reason("The database is being restored.");
  ScopedCapture capture;
  // The deleted token's row is in the demo database, so its unchanged status shows that the main
  // database is checked before any reclaim, wherever the row lies.
  world.reconcile({"unknown01"}, {"lostdemo1"});

  EXPECT_TRUE(world.sent_.empty());
  EXPECT_EQ(world.status(true, "lostdemo1"), "checked-out");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridge),
            std::vector<std::string>{
                "reconciliation: live database unusable — skipping; checkouts are left exactly as they are"});
}

// A session reset while the task waits for the main connection: once it has the lock it finds the
// generation moved and applies nothing, whichever lock it was waiting for.
TEST(CheckoutReconcileTest, AGenerationBumpWhileTheLockIsHeldAppliesNothing) {
  // The deleted list chooses the lock: with a token the task waits first in the reclaim, with none
  // it goes on to the revoke check. The warning tells which one was reached.
  struct Case {
    std::vector<std::string> deleted;
    std::string warning;
  };
  for (const Case& c : {Case{{"outmain01"}, "reconcile: pairing generation moved while waiting on the reclaim lock — "
                                            "dropping stale claim"},
                        Case{{}, "reconcile: pairing generation moved while waiting on the revoke-check lock — "
                                 "dropping stale claim"}}) {
    ReconcileWorld world;
    world.rows(false, {"outmain01:checked-out:o", "lostmain1:checked-out:l"});
    ScopedCapture capture;
    const std::uint64_t captured = world.bridge_->pairing_generation.load();
    // Declared outside the block so that it can be joined after the lock is released; joining
    // while the lock is held would deadlock.
    std::thread task;
    {
      auto held = world.dbs_.state()->main_connection().lock();
      task = std::thread([&] { reconcile_checkouts(*world.app_, {"unknown01"}, c.deleted, captured, world.ports_); });
      // The lock is held until the block ends, so the task can take it only after this increment,
      // however late the thread starts.
      world.bridge_->pairing_generation.fetch_add(1);
    }
    task.join();
    EXPECT_TRUE(world.sent_.empty());
    EXPECT_EQ(world.status(false, "outmain01"), "checked-out");
    EXPECT_EQ(world.status(false, "lostmain1"), "checked-out");
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridge), std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace palisor::companion
