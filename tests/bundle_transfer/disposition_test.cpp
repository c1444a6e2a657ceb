// The disposition of an announced bundle from the tombstones and the checkout rows of both
// databases, and its fall-backs to Pull when the databases cannot be asked.
#include "bundle_transfer/disposition.hpp"

#include "capture_sink.hpp"
#include "db/state.hpp"
#include "fake_shell.hpp"
#include "keyed_databases.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

namespace palisor::bundle_transfer {
namespace {

using palisor::testing::KeyedDatabases;

// An empty digest is written as SQL NULL, not as an empty text. The values go into the statement
// unescaped, so they must hold no quotes, and the row names student s1, which SetUp inserts ahead
// of the rows.
std::string checkout_row(const std::string& token, const std::string& status, const std::string& digest) {
  return "INSERT INTO checked_out_observations (token, student_id, label, manifest, status, status_changed_at, "
         "returned_manifest_sha) VALUES ('" + token + "', 's1', 'l', '{}', '" + status + "', 'x', " +
         (digest.empty() ? std::string("NULL") : "'" + digest + "'") + ");";
}

class DispositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string student = "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');";
    // The first argument picks the database: false is the main one, true the demonstration one.
    // The tombstone for revoked-stone carries a digest that no test asks for, so it cannot match.
    dbs.exec(false, student + checkout_row("returned-same", "returned", "d1") + checkout_row("returned-other", "returned", "d2") +
                        checkout_row("returned-null", "returned", "") + checkout_row("revoked-bare", "revoked", "") +
                        checkout_row("revoked-stone", "revoked", "") + checkout_row("out-both", "checked-out", "") +
                        "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('revoked-stone', 'other'), "
                        "('stoned-only', 'd1');");
    dbs.exec(true, student + checkout_row("demo-only", "returned", "d1") + checkout_row("out-both", "returned", "d1"));
  }
  // Both guards stay alive until the read returns, since it works on the connections they lock.
  // Main is taken before demo.
  Disposition decide(const std::string& token, const std::string& digest = "d1") {
    auto main = dbs.state()->main_connection().lock();
    auto demo = dbs.state()->demo_connection().lock();
    return read_bundle_disposition(**main, **demo, token, digest);
  }

  KeyedDatabases dbs{KeyedDatabases::Schema::Latest};
};

TEST_F(DispositionTest, TombstonesAndCheckoutRowsDecide) {
  // All rows are asked with digest d1. A returned row acknowledges only when its stored digest
  // equals that, so d2 and NULL both lead to Pull; a revoked row with no tombstone is ignored.
  const std::vector<std::pair<std::string, Disposition>> cases = {
      {"stoned-only", Disposition::Acknowledge},     // a tombstone, no row at all
      {"returned-same", Disposition::Acknowledge},
      {"returned-other", Disposition::Pull},
      {"returned-null", Disposition::Pull},
      {"revoked-bare", Disposition::Ignore},
      {"revoked-stone", Disposition::Pull},          // a tombstone of another digest
      {"demo-only", Disposition::Acknowledge},       // decided from the demonstration row
      {"out-both", Disposition::Pull},               // the main row hides the demonstration one
      {"no-row-here", Disposition::Pull},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(decide(token), expected) << token;
}

TEST_F(DispositionTest, TheProgramDispositionFallsBackToPull) {
  clock::ManualClock clock;
  auto registry = std::make_shared<StateRegistry>();
  AppHandle app(registry, std::make_shared<testing::FakeShell>(), std::make_shared<Runtime>(clock),
                std::make_shared<const config::AppContext>());
  testing::ScopedCapture capture;
  // No database state is registered yet. The token local-demo-abcdef is ignored even so, without a
  // warning, while local-demo alone falls back to Pull.
  EXPECT_EQ(bundle_disposition(app, "local-demo-abcdef", "d1"), Disposition::Ignore);
  EXPECT_EQ(bundle_disposition(app, "local-demo", "d1"), Disposition::Pull);
  registry->manage(dbs.state());
  EXPECT_EQ(bundle_disposition(app, "returned-same", "d1"), Disposition::Acknowledge);
  // The same token was acknowledged a moment before, so the change to Pull comes from this reason
  // alone.
  dbs.state()->set_unavailability_reason("restoring");
  auto held = dbs.state()->main_connection().lock();  // the unusable database's lock is not waited for
  EXPECT_EQ(bundle_disposition(app, "returned-same", "d1"), Disposition::Pull);
  // The list is exact: the ignored and the acknowledged calls must not add a warning.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::ble_bridge"),
            (std::vector<std::string>{"bundle: DB unavailable for disposition(local-demo) — treating as Pull",
                                      "bundle: live database unusable for disposition(returned-same) — treating as Pull"}));
}

}  // namespace
}  // namespace palisor::bundle_transfer
