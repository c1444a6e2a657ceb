#include "student_definitions/store.hpp"

#include "db/query_rows.hpp"
#include "db/statements.hpp"
#include "student_definitions/stored_content.hpp"

#include <initializer_list>
#include <utility>

namespace palisor::student_definitions {
namespace {

// A cached statement for `sql` with `texts` bound to ?1, ?2, … in order.
std::expected<db::Statement, db::SqlError> bound_statement(db::Connection& connection, std::string_view sql,
                                                           std::initializer_list<std::string_view> texts) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return statement;
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

// Runs `sql` once with `texts` bound; the number of changed rows is not looked at.
std::expected<void, db::SqlError> run(db::Connection& connection, std::string_view sql,
                                      std::initializer_list<std::string_view> texts) {
  auto statement = bound_statement(connection, sql, texts);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// Runs `sql` on the database `is_demo` names, answering the failure as its text.
std::expected<void, std::string> run_on(db::DbState& state, bool is_demo, std::string_view sql,
                                        std::initializer_list<std::string_view> texts) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  if (auto done = run(**connection, sql, texts); !done) return std::unexpected(std::move(done.error().message));
  return {};
}

}  // namespace

std::expected<std::vector<StudentDefinition>, std::string> select_student_definitions(
    db::DbState& state, std::string_view student_id, const std::optional<std::string>& scope, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  auto statement = scope ? bound_statement(**connection,
                                           "SELECT id, student_id, scope, content FROM student_definitions\n"
                                           "                 WHERE student_id = ?1 AND scope = ?2",
                                           {student_id, *scope})
                         : bound_statement(**connection,
                                           "SELECT id, student_id, scope, content FROM student_definitions\n"
                                           "                 WHERE student_id = ?1",
                                           {student_id});
  if (!statement) return std::unexpected(std::move(statement.error().message));
  auto definitions = db::collect_rows(*statement, definition_from_row);
  if (!definitions) return std::unexpected(std::move(definitions.error().message));
  return std::move(*definitions);
}

std::expected<void, std::string> upsert_student_definition(db::DbState& state, std::string_view id,
                                                           std::string_view student_id, std::string_view scope,
                                                           const Json& content, bool is_demo) {
  const std::string text = content_text(content);
  return run_on(state, is_demo,
                "INSERT INTO student_definitions (id, student_id, scope, content) VALUES (?1, ?2, ?3, ?4)\n"
                "         ON CONFLICT(id) DO UPDATE SET student_id = excluded.student_id, scope = excluded.scope, "
                "content = excluded.content",
                {id, student_id, scope, text});
}

std::expected<void, db::SqlError> delete_student_definitions(db::Connection& connection, std::string_view student_id) {
  return run(connection, "DELETE FROM student_definitions WHERE student_id = ?1", {student_id});
}

std::expected<std::vector<StudentAbcTagSet>, db::SqlError> select_student_abc_tags(db::Connection& connection,
                                                                                 std::string_view student_id) {
  auto statement =
      bound_statement(connection, "SELECT id, student_id, content FROM student_abc_tags WHERE student_id = ?1",
                      {student_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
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
  return run(connection, "DELETE FROM student_abc_tags WHERE student_id = ?1", {student_id});
}

}  // namespace palisor::student_definitions
