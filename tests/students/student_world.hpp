// Shared fixture of the student tests: the student commands behind a dispatcher on keyed main and
// demonstration databases with the program's schema (students s1 "Ada" and s2 "Bo" in both), and
// helpers to plant sessions and read single stored values.
#pragma once

#include "students/commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_command_world.hpp"

namespace palisor::students::testing {

class StudentWorld : public ::testing::Test {
 protected:
  std::string call(const std::string& command, const shell::Json& args, bool is_demo = false) {
    return world_.call(command, args, is_demo);
  }
  // The SQL literal of one stored column (quote(): 'text', 3, 2.5, NULL) of the row `where`
  // selects, or "<null>" when there is none.
  std::string stored(const std::string& table, const std::string& column, const std::string& where,
                     bool is_demo = false) {
    return world_.query(is_demo, "SELECT quote(" + column + ") FROM " + table + " WHERE " + where);
  }
  std::string student(const std::string& id, const std::string& column, bool is_demo = false) {
    return stored("students", column, "id = '" + id + "'", is_demo);
  }
  std::string session(const std::string& id, const std::string& column, bool is_demo = false) {
    return stored("sessions", column, "id = '" + id + "'", is_demo);
  }
  // A session of `student_id` with fixed stamps, archived with `archived_at` when given.
  void plant_session(const std::string& id, const std::string& student_id, const std::string& archived_at = "NULL",
                     bool is_demo = false) {
    world_.exec(is_demo, "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at, "
                         "archived_at) VALUES ('" + id + "', '" + student_id + "', 'old', '2024-01-01', 'ABC', 'c', "
                         "'u', " + archived_at + ")");
  }
  void exec(const std::string& sql, bool is_demo = false) { world_.exec(is_demo, sql); }

  palisor::testing::RecordCommandWorld world_{student_commands()};
};

}  // namespace palisor::students::testing
