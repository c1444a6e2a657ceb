/*
 * Turns a row of the fixed column list into a Session by pairing each column position with the
 * record field stored under that column name. The raw texts of the JSON columns are read first,
 * then every position is visited in a set order and converted by the type of the member it fills.
 * The one-row query binds its id, steps once and maps the current row the same way. Read failures
 * end the mapping, so a caller never gets a half-filled record.
 */
#include "sessions/session_row.hpp"

#include "sessions/json_columns.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>

namespace palisor::sessions {

namespace {

using db::SqlError;

// The positions of the 18 JSON-text columns, whose raw texts are read first.
constexpr std::array<int, 18> kJsonPositions = {5, 8, 15, 16, 17, 18, 19, 20, 21, 26, 35, 38, 39, 40, 41, 47, 49, 55};

// The order in which the positions are read into the record, each JSON text parsed at its place.
constexpr std::array<int, kSessionFieldCount> kReadOrder = {
    0,  1,  2,  3,  4,  5,  6,  43, 42, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 26, 22, 23, 24,
    25, 27, 28, 29, 30, 31, 32, 33, 44, 34, 35, 36, 37, 38, 39, 40, 41, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55};

// The field that each position of kSessionColumns fills.
const std::array<const SessionField*, kSessionFieldCount>& field_of_position() {
  // Built once, on the first call, by matching names between kSessionColumns and kSessionFields. A
  // column name without a matching field would leave a null entry, which session_from_row
  // dereferences, so the two lists must change together.
  static const auto table = [] {
    std::array<const SessionField*, kSessionFieldCount> out{};
    std::string_view rest = kSessionColumns;
    for (std::size_t position = 0; position < kSessionFieldCount; ++position) {
      // The separator is exactly a comma and one space. The last name has none: find gives npos,
      // substr then takes the whole rest, and `rest` becomes empty.
      const auto comma = rest.find(", ");
      const std::string_view name = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
      for (const SessionField& field : kSessionFields) {
        if (field.column.name() == name) out[position] = &field;
      }
    }
    return out;
  }();
  return table;
}

// Reads one position into its field by the field's kind; the raw text of a JSON position is
// taken from `raw`.
std::expected<void, SqlError> read_position(const db::Statement& row, int position, const SessionField& field,
                                            std::optional<std::string>& raw, Session& session) {
  // The visit compiles the lambda once for each member kind, and `if constexpr` keeps just the
  // branch whose read fits the slot's type.
  return std::visit(
      [&](auto pointer) -> std::expected<void, SqlError> {
        auto& slot = session.*pointer;
        using Slot = std::remove_reference_t<decltype(slot)>;
        // Passes a failed read on as the error and otherwise moves the value into the slot.
        auto take = [&](auto read) -> std::expected<void, SqlError> {
          if (!read) return std::unexpected(std::move(read.error()));
          slot = std::move(*read);
          return {};
        };
        if constexpr (std::is_same_v<Slot, Json>) {
          slot = parse_json_col(std::move(raw), field.column.name());
          return {};
        } else if constexpr (std::is_same_v<Slot, std::optional<Json>>) {
          slot = parse_optional_json_col(std::move(raw), field.column.name());
          return {};
        } else if constexpr (std::is_same_v<Slot, std::string>) {
          return take(row.text(position));
        } else if constexpr (std::is_same_v<Slot, std::optional<std::string>>) {
          return take(row.optional_text(position));
        } else if constexpr (std::is_same_v<Slot, std::optional<std::int64_t>>) {
          return take(row.optional_int64(position));
        } else if constexpr (std::is_same_v<Slot, std::optional<double>>) {
          return take(row.optional_real(position));
        } else if constexpr (std::is_same_v<Slot, bool>) {
          // The record has no "unset" for this kind, so NULL reads as false; any nonzero integer,
          // 2 as well as 1, reads as true.
          auto value = row.optional_int64(position);
          if (!value) return std::unexpected(std::move(value.error()));
          slot = value->has_value() && **value != 0;
          return {};
        } else {
          static_assert(std::is_same_v<Slot, std::optional<bool>>);
          auto value = row.optional_int64(position);
          if (!value) return std::unexpected(std::move(value.error()));
          // Here NULL stays apart from false: NULL gives nullopt, 0 gives false, 5 gives true.
          slot = value->has_value() ? std::optional<bool>(**value != 0) : std::nullopt;
          return {};
        }
      },
      field.member);
}

}  // namespace

// Works in two passes, so a JSON column that fails to read is reported ahead of any plain column:
// a failure at position 55 wins over one at position 0. `raw` is indexed by column position, and
// its entries for plain columns stay empty and unused.
std::expected<Session, SqlError> session_from_row(const db::Statement& row) {
  std::array<std::optional<std::string>, kSessionFieldCount> raw;
  for (int position : kJsonPositions) {
    auto text = row.optional_text(position);
    if (!text) return std::unexpected(std::move(text.error()));
    raw[static_cast<std::size_t>(position)] = std::move(*text);
  }
  const auto& fields = field_of_position();
  Session session;
  // This order decides which error is returned when several plain columns fail: position 43 is
  // read before 7, so its error comes first.
  for (int position : kReadOrder) {
    const auto index = static_cast<std::size_t>(position);
    if (auto read = read_position(row, position, *fields[index], raw[index], session); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return session;
}

std::expected<bool, SqlError> bind_id_and_step(db::Statement& statement, std::string_view id) {
  const int count = statement.parameter_count();
  auto wrong_count = [count] {
    return SqlError::interface(fmt::format("Wrong number of parameters passed to query. Got 1, needed {}", count));
  };
  if (count == 0) return std::unexpected(wrong_count());
  // The bind comes before the check for surplus parameters, so with two parameters a failed bind
  // is reported instead of the wrong count.
  if (auto bound = statement.bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  if (count != 1) return std::unexpected(wrong_count());
  return statement.step();
}

std::expected<std::optional<Session>, SqlError> query_session_row(db::Statement& statement, std::string_view id) {
  auto row = bind_id_and_step(statement, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a success holding an empty optional, which get_session answers as JSON null.
  if (!*row) return std::optional<Session>{};
  // Reads the row the statement now stands on, so it must run before any further step.
  auto session = session_from_row(statement);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::optional<Session>(std::move(*session));
}

}  // namespace palisor::sessions
