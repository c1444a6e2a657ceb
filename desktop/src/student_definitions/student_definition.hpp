// StudentDefinition and StudentAbcTagSet: one row of `student_definitions` or `student_abc_tags`
// as the definition and tag-set commands answer it, with the row mappings. Plain values, safe from
// any thread.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <string>

namespace palisor::student_definitions {

struct StudentDefinition {
  std::string id;
  std::string student_id;
  std::string scope;
  Json content;
};

struct StudentAbcTagSet {
  std::string id;
  std::string student_id;
  Json content;
};

// Reads a row of "id, student_id, scope, content". A column that holds no text (NULL or a blob)
// reads as the empty text; text that is not UTF-8 fails with the column message.
std::expected<StudentDefinition, db::SqlError> definition_from_row(const db::Statement& row);

// Reads a row of "id, student_id, content"; a column that holds no text fails the row.
std::expected<StudentAbcTagSet, db::SqlError> abc_tag_set_from_row(const db::Statement& row);

// The answer objects: content, id, scope, studentId (the tag set without scope).
Json definition_to_json(const StudentDefinition& definition);
Json abc_tag_set_to_json(const StudentAbcTagSet& tag_set);

}  // namespace palisor::student_definitions
