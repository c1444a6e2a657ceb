/*
 * Sums up a student's sessions in one grouped query, whose rows become records and then JSON
 * objects.
 */
#include "indirect_abc/session_counts.hpp"

#include "db/query_rows.hpp"

#include <utility>

namespace palisor::indirect_abc {
namespace {

// The LEFT JOIN keeps sessions without entries, and COUNT(e.id) skips their NULL id and gives 0,
// where COUNT(*) would give 1. The subquery picks the setting: with "class" twice, "hall" twice
// and one empty text, the empty one is left out and "class" wins the tie by text order.
constexpr std::string_view kCountsQuery =
    "SELECT s.id AS session_id, COUNT(e.id) AS cnt, MIN(e.incident_date) AS date_min, "
    "MAX(e.incident_date) AS date_max,\n"
    "             (SELECT e2.setting FROM indirect_abc_entries e2\n"
    "               WHERE e2.session_id = s.id AND e2.setting != ''\n"
    "               GROUP BY e2.setting ORDER BY COUNT(*) DESC, e2.setting ASC LIMIT 1) AS top_setting_key\n"
    "         FROM indirect_abc_sessions s\n"
    "         LEFT JOIN indirect_abc_entries e ON e.session_id = s.id\n"
    "         WHERE s.student_id = ?1\n"
    "         GROUP BY s.id";

OrderedJson count_text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

}  // namespace

std::expected<IndirectAbcSessionCount, db::SqlError> read_session_count_row(const db::Statement& row) {
  IndirectAbcSessionCount count;
  // Reads by position, so these calls must keep the order of the SELECT list. The last three are
  // optional because MIN, MAX and the subquery give NULL when there is nothing to pick from.
  auto read = db::RowReader(row)
                  .text(count.session_id)
                  .int64(count.count)
                  .optional_text(count.date_min)
                  .optional_text(count.date_max)
                  .optional_text(count.top_setting_key)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  return count;
}

std::expected<std::vector<IndirectAbcSessionCount>, db::SqlError> list_indirect_abc_session_counts(
    db::Connection& connection, std::string_view student_id) {
  return db::query_rows(connection, kCountsQuery, {student_id}, read_session_count_row);
}

OrderedJson session_count_to_json(const IndirectAbcSessionCount& count) {
  OrderedJson object = OrderedJson::object();
  object["sessionId"] = count.session_id;
  // Written as a number even when it is 0; only the three optional texts can become null.
  object["count"] = count.count;
  object["dateMin"] = count_text_or_null(count.date_min);
  object["dateMax"] = count_text_or_null(count.date_max);
  object["topSettingKey"] = count_text_or_null(count.top_setting_key);
  return object;
}

}  // namespace palisor::indirect_abc
