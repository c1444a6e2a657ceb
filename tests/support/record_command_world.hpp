// A dispatcher over one module's record commands on two keyed databases (main and demonstration)
// with the program's schema and the students "s1" (Ada) and "s2" (Bo) in both, for the tests of
// the data commands: calls answer compact text, and single values can be read back with SQL.
// Test thread only.
#pragma once

#include "core/command.hpp"

#include <string>
#include <vector>

#include "keyed_databases.hpp"

namespace palisor::testing {

class RecordCommandWorld {
 public:
  explicit RecordCommandWorld(std::vector<command::CommandSpec> commands);

  // Calls the command (with "isDemo": true added when `is_demo`) and answers "ok " or "err "
  // followed by the answer's compact JSON.
  std::string call(const std::string& command, shell::Json args, bool is_demo = false);
  // The answer itself, for checks on its structure.
  shell::CallAnswer answer(const std::string& command, shell::Json args, bool is_demo = false);
  // The first column of the first row of `sql` as text ("<null>" for NULL, "<error: …>" on failure).
  std::string query(bool is_demo, const std::string& sql);
  // Runs SQL on one database.
  void exec(bool is_demo, const std::string& sql) { dbs_.exec(is_demo, sql); }

  KeyedDatabases& dbs() { return dbs_; }

 private:
  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
  CommandHarness harness_;
};

}  // namespace palisor::testing
