/*
 * Reads, writes and deletes the student_definitions and student_abc_tags rows of a student. The
 * functions that take a DbState choose the connection themselves and reduce a failure to its text;
 * those that take a Connection work on the caller's and hand back the whole SqlError, so they can
 * be steps of a transaction the caller has open. Both upserts turn their content into text and go
 * through run_on, while the reads map their rows with the functions of student_definition.cpp.
 */
#include "student_definitions/store.hpp"

#include "db/cached_statements.hpp"
#include "db/query_rows.hpp"
#include "db/statements.hpp"
#include "student_definitions/stored_content.hpp"

#include <initializer_list>
#include <utility>

namespace palisor::student_definitions {
namespace {

// Runs `sql` on the database `is_demo` names, answering the failure as its text.
std::expected<void, std::string> run_on(db::DbState& state, bool is_demo, std::string_view sql,
                                        std::initializer_list<std::string_view> texts) {
  // Kept in a local to the end of the function, so the statement runs while the connection is
  // still held.
  auto connection = db::select_connection(state, is_demo);
  // Just the message goes on; whatever else the error carries ends here.
  if (!connection) return std::unexpected(std::move(connection.error().message));
  // The number of changed rows is not looked at.
  if (auto done = db::execute_cached(**connection, sql, texts); !done) {
    return std::unexpected(std::move(done.error().message));
  }
  return {};
}

}  // namespace

std::expected<std::vector<StudentDefinition>, std::string> select_student_definitions(
    db::DbState& state, std::string_view student_id, const std::optional<std::string>& scope, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  // Each case has its own SQL text, since the number of bound values must match the placeholders:
  // two with a scope, one without.
  auto statement = scope ? db::prepare_cached_bound(**connection,
                                           "SELECT id, student_id, scope, content FROM student_definitions\n"
                                           "                 WHERE student_id = ?1 AND scope = ?2",
                                           {student_id, *scope})
                         : db::prepare_cached_bound(**connection,
                                           "SELECT id, student_id, scope, content FROM student_definitions\n"
                                           "                 WHERE student_id = ?1",
                                           {student_id});
  if (!statement) return std::unexpected(std::move(statement.error().message));
  // A row that cannot be mapped ends in an error, so the caller gets no partial list.
  auto definitions = db::collect_rows(*statement, definition_from_row);
  if (!definitions) return std::unexpected(std::move(definitions.error().message));
  return std::move(*definitions);
}

// ON CONFLICT covers the id alone; a clash with another constraint comes back as an error. The
// existing row is updated in place, not deleted and inserted again. Example: if d1 belongs to s1,
// a call with d1 and s2 leaves one row d1, now owned by s2.
std::expected<void, std::string> upsert_student_definition(db::DbState& state, std::string_view id,
                                                           std::string_view student_id, std::string_view scope,
                                                           const Json& content, bool is_demo) {
  // The bound list holds views, so this string has to own the bytes until run_on returns.
  const std::string text = content_text(content);
  return run_on(state, is_demo,
                "INSERT INTO student_definitions (id, student_id, scope, content) VALUES (?1, ?2, ?3, ?4)\n"
                "         ON CONFLICT(id) DO UPDATE SET student_id = excluded.student_id, scope = excluded.scope, "
                "content = excluded.content",
                {id, student_id, scope, text});
}

std::expected<void, db::SqlError> delete_student_definitions(db::Connection& connection, std::string_view student_id) {
  // Matching no row is a success too, and the count is dropped. No transaction is opened here:
  // inside one of the caller's, this delete is undone with it.
  auto deleted = db::execute_cached(connection, "DELETE FROM student_definitions WHERE student_id = ?1", {student_id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

std::expected<std::vector<StudentAbcTagSet>, db::SqlError> select_student_abc_tags(db::Connection& connection,
                                                                                 std::string_view student_id) {
  auto statement =
      db::prepare_cached_bound(connection, "SELECT id, student_id, content FROM student_abc_tags WHERE student_id = ?1",
                      {student_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Returned as it is, because the error type already matches; the definitions read has to unwrap
  // its result to change the error into text.
  return db::collect_rows(*statement, abc_tag_set_from_row);
}

std::expected<void, std::string> upsert_student_abc_tags(db::DbState& state, std::string_view id,
                                                         std::string_view student_id, const Json& content,
                                                         bool is_demo) {
  const std::string text = content_text(content);
  return run_on(state, is_demo,
                "INSERT INTO student_abc_tags (id, student_id, content) VALUES (?1, ?2, ?3)\n"
                "         ON CONFLICT(id) DO UPDATE SET student_id = excluded.student_id, content = excluded.content",
                {id, student_id, text});
}

std::expected<void, db::SqlError> delete_student_abc_tags(db::Connection& connection, std::string_view student_id) {
  auto deleted = db::execute_cached(connection, "DELETE FROM student_abc_tags WHERE student_id = ?1", {student_id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace palisor::student_definitions
