// The two databases of a benchmark's data folder, as the program keeps them: "palisor.db" and
// "palisor_demo.db" under the folder, keyed with a fresh database key installed in the slot and
// carried to the latest schema. Throws when either cannot be opened or migrated.
#pragma once

#include "db/connection.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/migrations.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace palisor::bench {

struct MigratedDatabases {
  db::Connection main;
  db::Connection demo;
};

inline MigratedDatabases open_migrated_databases(const std::filesystem::path& root) {
  db::cache_database_key(db::generate_database_key());
  auto main = db::open_keyed_connection(root / "palisor.db", db::OpenMode::Live, db::KeySource::installed());
  auto demo = db::open_keyed_connection(root / "palisor_demo.db", db::OpenMode::Live, db::KeySource::installed());
  if (!main || !demo) throw std::runtime_error("cannot open the benchmark databases");
  if (!db::migrations::run_migrations(main->handle()) || !db::migrations::run_migrations(demo->handle())) {
    throw std::runtime_error("cannot migrate the benchmark databases");
  }
  return MigratedDatabases{std::move(*main), std::move(*demo)};
}

}  // namespace palisor::bench
