/*
 * Maps result rows to the two value types, and those to the JSON objects the commands answer. Both
 * row readers go by column position, so they depend on the column order of the SELECT texts in
 * store.cpp. In both, content passes through content_value, so a text that is not JSON gives an
 * empty object, not an error.
 */
#include "student_definitions/student_definition.hpp"

#include "db/query_rows.hpp"
#include "student_definitions/stored_content.hpp"

#include <utility>

namespace palisor::student_definitions {
namespace {

// The text of a definition column; a value that is not text counts as the empty text.
std::expected<std::string, db::SqlError> lenient_text(const db::Statement& row, int column) {
  // This fails for two reasons, which the second probe tells apart: a NULL scope becomes an empty
  // string, while bytes that are not UTF-8 keep their error.
  auto text = row.text(column);
  if (text) return text;
  if (!row.stored_text(column)) return std::string();  // not text at all
  return text;                                         // text, but not UTF-8
}

}  // namespace

std::expected<StudentDefinition, db::SqlError> definition_from_row(const db::Statement& row) {
  std::string columns[4];
  for (int column = 0; column < 4; ++column) {
    auto text = lenient_text(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    columns[column] = std::move(*text);
  }
  return StudentDefinition{std::move(columns[0]), std::move(columns[1]), std::move(columns[2]),
                           content_value(columns[3])};
}

std::expected<StudentAbcTagSet, db::SqlError> abc_tag_set_from_row(const db::Statement& row) {
  StudentAbcTagSet tag_set;
  std::string content;
  // Columns are taken in call order, and the one check after finish() covers all three.
  auto read = db::RowReader(row).text(tag_set.id).text(tag_set.student_id).text(content).finish();
  if (!read) return std::unexpected(std::move(read.error()));
  tag_set.content = content_value(content);
  return tag_set;
}

Json definition_to_json(const StudentDefinition& definition) {
  Json object = Json::object();
  object["id"] = definition.id;
  object["studentId"] = definition.student_id;
  object["scope"] = definition.scope;
  object["content"] = definition.content;
  return object;
}

Json abc_tag_set_to_json(const StudentAbcTagSet& tag_set) {
  Json object = Json::object();
  object["id"] = tag_set.id;
  object["studentId"] = tag_set.student_id;
  object["content"] = tag_set.content;
  return object;
}

}  // namespace palisor::student_definitions
