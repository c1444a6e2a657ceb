/*
 * Keeps each figure as JSON text in `figures`, with the filing student copied to a column and one
 * row per participant in `figure_participants`, so both can be searched without parsing. Saving
 * checks and serialises the document first, then changes both tables in one transaction; deletion
 * pairs the tables the same way. Every read selects the stored text alone and parses it back
 * through figure_document_from_row.
 */
#include "figures/figure_store.hpp"

#include "db/query_rows.hpp"
#include "db/row_writes.hpp"
#include "db/transaction.hpp"
#include "figures/figure_index.hpp"

#include <array>
#include <utility>

namespace palisor::figures {
namespace {

// The index rows and the document of one save, inside the caller's transaction.
std::expected<void, db::SqlError> write_figure(db::Connection& connection, const FigureIndex& index,
                                               std::string content) {
  // The array order is the parameter order: ?1 id, ?2 filing student, ?3 content.
  const std::array<db::SqlValue, 3> row = {index.id, index.filing_student_id, std::move(content)};
  // Saving an existing id updates its row in place, so the last save wins and there is never a
  // second row for that id.
  auto upserted = db::execute_bound(connection,
                                    "INSERT INTO figures (id, filing_student_id, content) VALUES (?1, ?2, ?3)\n"
                                    "         ON CONFLICT(id) DO UPDATE SET filing_student_id = "
                                    "excluded.filing_student_id, content = excluded.content",
                                    row);
  if (!upserted) return std::unexpected(std::move(upserted.error()));
  // The old participants go before the new ones are added. When a figure changes from [a, b] to
  // [b, c], this removes a and b and the loop adds b and c; without it, a would still find the
  // figure.
  if (auto cleared = db::execute(connection.handle(), "DELETE FROM figure_participants WHERE figure_id = ?1",
                                 {index.id});
      !cleared) {
    return cleared;
  }
  // Repeats were already dropped by read_figure_index, so each student gets one row. A failure
  // here returns at once and leaves the rollback to save_figure.
  for (const std::string& participant : index.participant_ids) {
    if (auto added = db::execute(connection.handle(),
                                 "INSERT INTO figure_participants (figure_id, student_id) VALUES (?1, ?2)",
                                 {index.id, participant});
        !added) {
      return added;
    }
  }
  return {};
}

}  // namespace

std::expected<Json, db::SqlError> figure_document_from_row(const db::Statement& row) {
  // Column 0 must be the content, so a query that uses this reader has to select it first.
  auto text = row.text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = parse_json(*text);
  // The parse failure is wrapped as a SqlError so that query callers handle one error type.
  if (!document) return std::unexpected(db::SqlError::conversion(std::move(document.error())));
  return std::move(*document);
}

std::expected<void, std::string> save_figure(db::Connection& connection, const Json& document) {
  // Checking and serialising come before the transaction, so a refused document never opens one.
  // Index and text come from the same document, which keeps the columns in agreement with the
  // stored content.
  auto index = read_figure_index(document);
  if (!index) return std::unexpected(std::move(index.error()));
  std::string content = write_json(document);

  auto transaction = db::Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error().message));
  if (auto written = write_figure(connection, *index, std::move(content)); !written) {
    transaction->rollback();
    return std::unexpected(std::move(written.error().message));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error().message));
  return {};
}

std::expected<void, db::SqlError> delete_figure(db::Connection& connection, std::string_view id) {
  auto transaction = db::Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Both statements take the figure id as ?1. The second runs even when the first matched nothing,
  // so participant rows left without a figure are removed too.
  for (std::string_view sql : {"DELETE FROM figures WHERE id = ?1", "DELETE FROM figure_participants WHERE figure_id = ?1"}) {
    if (auto deleted = db::execute(connection.handle(), sql, {id}); !deleted) {
      transaction->rollback();
      return deleted;
    }
  }
  return transaction->commit();
}

std::expected<Json, db::SqlError> get_figure(db::Connection& connection, std::string_view id) {
  auto documents = db::query_rows(connection, "SELECT content FROM figures WHERE id = ?1", {id},
                                  figure_document_from_row);
  if (!documents) return std::unexpected(std::move(documents.error()));
  // No row is a success with JSON null. There can be at most one row, since the upsert's ON
  // CONFLICT(id) requires ids to be unique.
  if (documents->empty()) return Json(nullptr);
  return std::move(documents->front());
}

std::expected<std::vector<Json>, db::SqlError> list_figures_by_case_file(db::Connection& connection,
                                                                         std::string_view student_id) {
  return db::query_rows(connection, "SELECT content FROM figures WHERE filing_student_id = ?1 ORDER BY id",
                        {student_id}, figure_document_from_row);
}

std::expected<std::vector<Json>, db::SqlError> list_figures_by_participant(db::Connection& connection,
                                                                           std::string_view student_id) {
  // The join gives one result per matching participant row; as a save stores each student once per
  // figure, a figure is not listed twice. The filing student is found here only if also listed as
  // a participant.
  return db::query_rows(connection,
                        "SELECT f.content FROM figures f\n"
                        "             JOIN figure_participants p ON p.figure_id = f.id\n"
                        "             WHERE p.student_id = ?1\n"
                        "             ORDER BY f.id",
                        {student_id}, figure_document_from_row);
}

}  // namespace palisor::figures
