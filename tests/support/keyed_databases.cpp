/*
 * Sets up the two databases and the command dispatcher that tests run against. KeyedDatabases
 * installs a fresh key, opens both files with it, gives each the requested schema and moves the
 * connections into one shared DbState. CommandHarness can register that state, and wires a
 * dispatcher into the fake shell so that a call travels through both. Setup failures throw, since
 * gtest's fatal assertions cannot be used in a constructor.
 */
#include "keyed_databases.hpp"

#include "core/command_table.hpp"
#include "core/config.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/migrations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace palisor::testing {

namespace {

// The definition of the settings table in a database the program's migrations built.
std::string migrated_settings_definition() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(":memory:", &raw);
  // sqlite3_open can hand back a handle even when it fails, so the handle is wrapped before rc is
  // checked.
  db::Connection scratch(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("the scratch database did not open");
  if (auto migrated = db::migrations::run_migrations(scratch.handle()); !migrated) {
    throw std::runtime_error("the migrations failed: " + migrated.error().message);
  }
  auto definition =
      db::query_text(scratch.handle(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!definition) throw std::runtime_error("no settings table: " + definition.error().message);
  return *definition;
}

void build_schema(db::Connection& connection, KeyedDatabases::Schema schema) {
  if (schema == KeyedDatabases::Schema::Latest) {
    if (auto migrated = db::migrations::run_migrations(connection.handle()); !migrated) {
      throw std::runtime_error("the migrations failed: " + migrated.error().message);
    }
    return;
  }
  // Filled by the first SettingsOnly build and reused by later ones; if filling it throws, the
  // next build tries again.
  static const std::string settings = migrated_settings_definition();
  if (auto created = connection.execute_batch(settings); !created) {
    throw std::runtime_error("the settings table was not created: " + created.error().message);
  }
}

}  // namespace

KeyedDatabases::KeyedDatabases(Schema schema) {
  // Must come before the opens, which ask for the installed key.
  db::cache_database_key(db::generate_database_key());
  auto main = db::open_keyed_connection(main_path(), db::OpenMode::Live, db::KeySource::installed());
  auto demo = db::open_keyed_connection(demo_path(), db::OpenMode::Live, db::KeySource::installed());
  if (!main || !demo) throw std::runtime_error("the test databases did not open");
  build_schema(*main, schema);
  build_schema(*demo, schema);
  state_ = std::make_shared<db::DbState>(main_path(), std::move(*main), std::move(*demo));
}

KeyedDatabases::~KeyedDatabases() {
  // Drops only this fixture's reference: a copy from state() that is still held keeps the DbState
  // alive after the key is cleared.
  state_.reset();
  db::clear_cached_database_key(true);
}

void KeyedDatabases::exec(bool is_demo, const std::string& sql) {
  auto& slot = is_demo ? state_->demo_connection() : state_->main_connection();
  auto guard = slot.lock();
  // A failed ASSERT returns from exec alone; the calling test goes on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(guard.has_value());
  auto done = (*guard)->execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

CommandHarness::CommandHarness(std::vector<command::CommandSpec> commands, std::shared_ptr<db::DbState> state)
    : registry_(std::make_shared<StateRegistry>()),
      shell_(std::make_shared<FakeShell>()),
      runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{1, 1})) {
  if (state) registry_->manage(std::move(state));
  AppHandle app(registry_, shell_, runtime_, std::make_shared<const config::AppContext>());
  dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), app);
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher_->handler();
  shell_->set_handlers(std::move(handlers));
}

// Shuts down while every member still exists; afterwards the dispatcher is destroyed first, then
// the runtime, and the clock last.
CommandHarness::~CommandHarness() { runtime_->shutdown(); }

shell::CallAnswer CommandHarness::call(const std::string& command, const shell::Json& args) {
  auto pending = shell_->call(command, args);
  EXPECT_TRUE(pending.handled) << command;
  return pending.wait();
}

}  // namespace palisor::testing
