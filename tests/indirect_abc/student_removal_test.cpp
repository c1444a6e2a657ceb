// The removal of a student's indirect ABC sessions: their entries go with them whatever the
// entries' own student_id; other students' sessions, and an entry of this student filed under
// another student's session, stay.
#include "indirect_abc/student_removal.hpp"

#include "db/state.hpp"
#include "db/statements.hpp"

#include <gtest/gtest.h>

#include "keyed_databases.hpp"

namespace palisor::indirect_abc {
namespace {

TEST(IndirectAbcStudentRemovalTest, RemovesSessionsWithTheirEntries) {
  palisor::testing::KeyedDatabases dbs(palisor::testing::KeyedDatabases::Schema::Latest);
  dbs.exec(false,
           "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Bo');"
           "INSERT INTO indirect_abc_sessions (id, student_id, author_name, author_role, source_form, entered_by, "
           "entered_at) VALUES ('x1', 's1', 'a', 'r', 'f', 'e', 't'), ('x2', 's2', 'a', 'r', 'f', 'e', 't');"
           "INSERT INTO indirect_abc_entries (id, session_id, student_id, incident_date, setting, "
           "antecedent_categories, behavior, severity, consequence_categories, created_at, updated_at) VALUES "
           "('e1', 'x1', 's1', 'd', 's', '[]', 'b', 'low', '[]', 'c', 'u'),"
           "('e2', 'x1', 's2', 'd', 's', '[]', 'b', 'low', '[]', 'c', 'u'),"
           "('e3', 'x2', 's1', 'd', 's', '[]', 'b', 'low', '[]', 'c', 'u')");
  auto connection = db::select_connection(*dbs.state(), false);
  ASSERT_TRUE(connection);
  auto ids = [&](const char* table) {
    return db::query_text((*connection)->handle(), std::string("SELECT group_concat(id) FROM (SELECT id FROM ") +
                                                       table + " ORDER BY id)")
        .value_or("<none>");
  };
  EXPECT_EQ(delete_indirect_abc_for_student(**connection, "nobody"), 0);
  EXPECT_EQ(delete_indirect_abc_for_student(**connection, "s1"), 1);
  EXPECT_EQ(ids("indirect_abc_sessions"), "x2");
  EXPECT_EQ(ids("indirect_abc_entries"), "e3");
}

}  // namespace
}  // namespace palisor::indirect_abc
