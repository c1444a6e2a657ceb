// What a restore candidate's schema may hold: exactly what the program's own history wrote. The
// schemas of that history at one version (the migrations' own, plus each legacy definition an
// earlier program wrote and a later migration rewrites), and the comparison of every definition
// of a candidate with them: triggers, views, indexes, and each shared table's columns, foreign
// keys, indexes, CHECK and generated expressions and constraint options. Only reads the
// candidate; any thread, on the caller's connection.
#pragma once

#include "db/connection.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace palisor::restore {

// The schemas the program's history leaves at `version`, each a fresh in-memory database: first
// the one its migrations build, then each legacy variant as it stands at that version (applied at
// the version that still had it, then migrated on). Answers "could not build the reference schema
// for verification: {}".
std::expected<std::vector<db::Connection>, std::string> historical_schemas(std::int64_t version);

// Refuses a candidate that holds a definition none of `references` has: a trigger, view or index
// of its own, or a table shared with them whose columns (name, order, declared type, NOT NULL,
// DEFAULT, primary key), foreign keys (tables, columns, actions and MATCH), indexes, CHECK and
// generated expressions or constraint options (collations, conflict clauses, deferral,
// AUTOINCREMENT, WITHOUT ROWID, STRICT) match none of them. A table only the candidate has is
// compared no further. The refusal names the table and its difference from the first reference.
std::expected<void, std::string> refuse_unknown_definitions(sqlite3* candidate,
                                                            const std::vector<db::Connection>& references);

// The schema comparison of a backup before anything is written to it: refuses a schema with a
// definition none of the program's schemas at `version` holds (historical_schemas, then
// refuse_unknown_definitions). The restore preview runs it on the staged copy and the candidate
// verification on the candidate, so both refuse the same file with the same text.
std::expected<void, std::string> refuse_definitions_not_written_at(sqlite3* db, std::int64_t version);

}  // namespace palisor::restore
