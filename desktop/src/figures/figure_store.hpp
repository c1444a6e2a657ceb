// The figure store: the documents in `figures` and their participant index in
// `figure_participants`. Failures are the plain message texts the figure commands answer (a
// document check's sentence, the engine's message, the JSON reader's message for a stored text
// that does not parse). The caller holds the connection (its lock in DbState) for the call.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::figures {

// The document stored in column 0 of the current row, parsed back; a text that is not one JSON
// value fails with the JSON reader's message.
std::expected<Json, db::SqlError> figure_document_from_row(const db::Statement& row);

// Checks `document` (read_figure_index) and then, in one deferred transaction, writes its compact
// text (members in ascending key order) under its id and rebuilds its participant index. A check
// that fails writes nothing; a failing statement rolls everything back.
std::expected<void, std::string> save_figure(db::Connection& connection, const Json& document);

// Deletes the figure and its participant rows in one transaction (no figure is no failure).
std::expected<void, db::SqlError> delete_figure(db::Connection& connection, std::string_view id);

// The stored document of `id`, or null when no figure has it.
std::expected<Json, db::SqlError> get_figure(db::Connection& connection, std::string_view id);

// The documents filed under the student, in ascending byte order of their ids.
std::expected<std::vector<Json>, db::SqlError> list_figures_by_case_file(db::Connection& connection,
                                                                         std::string_view student_id);

// The documents whose participant index holds the student, in ascending byte order of their ids.
std::expected<std::vector<Json>, db::SqlError> list_figures_by_participant(db::Connection& connection,
                                                                           std::string_view student_id);

}  // namespace palisor::figures
