#include "students/student_update.hpp"

#include "db/row_writes.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "students/student_writes.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::students {
namespace {

using db::DbCommandError;
using db::SqlValue;

// Which values a field takes beyond the binding by JSON kind.
enum class Accepts {
  AnyValue,   // bound by its JSON kind
  Name,       // a string (null reaches the NOT NULL constraint)
  Integer,    // a signed 64-bit integer or null, so the row keeps reading back
  JsonText,   // any value, stored as its compact JSON text
};

struct UpdatableField {
  std::string_view key;
  db::ConstantColumn column;
  Accepts accepts;
};

// The fields an update may change, by their exact key.
constexpr std::array<UpdatableField, 11> kUpdatableFields = {{
    {"name", "name", Accepts::Name},
    {"school", "school", Accepts::AnyValue},
    {"teacher", "teacher", Accepts::AnyValue},
    {"grade", "grade", Accepts::AnyValue},
    {"notes", "notes", Accepts::AnyValue},
    {"pronouns", "pronouns", Accepts::AnyValue},
    {"groupId", "group_id", Accepts::AnyValue},
    {"groupOrder", "group_order", Accepts::Integer},
    {"archivedAt", "archived_at", Accepts::AnyValue},
    {"fbaWriteUp", "fba_write_up", Accepts::JsonText},
    {"compareWriteUp", "compare_write_up", Accepts::JsonText},
}};

const UpdatableField* updatable(std::string_view key) {
  for (const UpdatableField& field : kUpdatableFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool is_signed_64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// A value by its JSON kind: null, a signed 64-bit integer, a string's characters, else the
// value's compact JSON text (a fraction as the writer prints it, true as the text true).
SqlValue by_kind(const Json& value) {
  if (value.is_null()) return nullptr;
  if (is_signed_64(value)) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  return write_json(value);
}

DbCommandError refused(std::string_view key, std::string_view expected) {
  return DbCommandError{DbCommandError::Code::Other,
                        fmt::format("update_student: `{}` must be {}; nothing was changed", key, expected)};
}

// The bound value of the field, or its refusal.
std::expected<SqlValue, DbCommandError> parameter(const UpdatableField& field, const Json& value) {
  switch (field.accepts) {
    case Accepts::AnyValue: return by_kind(value);
    case Accepts::Name:
      if (value.is_string() || value.is_null()) return by_kind(value);
      return std::unexpected(refused(field.key, "a string"));
    case Accepts::Integer:
      if (value.is_null() || is_signed_64(value)) return by_kind(value);
      return std::unexpected(refused(field.key, "an integer within the signed 64-bit range, or null"));
    case Accepts::JsonText:
      if (value.is_null()) return SqlValue(nullptr);
      return SqlValue(write_json(value));
  }
  return std::unexpected(refused(field.key, "a value of its kind"));
}

DbCommandError update_sql_failure(const db::SqlError& error) { return db::command_error_from_sqlite(error); }

}  // namespace

std::expected<void, DbCommandError> update_student(db::DbState& state, std::string_view id, const Json& updates,
                                                   bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!updates.is_object()) return std::unexpected(DbCommandError{DbCommandError::Code::Other, "updates must be a JSON object"});

  std::vector<db::ColumnAssignment> assignments;
  std::optional<std::string> new_name;
  for (auto it = updates.begin(); it != updates.end(); ++it) {  // byte order of the keys
    const UpdatableField* field = updatable(it.key());
    if (field == nullptr) continue;
    auto value = parameter(*field, it.value());
    if (!value) return std::unexpected(std::move(value.error()));
    if (field->accepts == Accepts::Name && it.value().is_string()) new_name = it.value().get<std::string>();
    assignments.push_back({field->column, std::move(*value)});
  }
  if (assignments.empty()) {
    return std::unexpected(DbCommandError{DbCommandError::Code::Other, "update_student: no recognized fields in updates"});
  }

  auto transaction = db::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(update_sql_failure(transaction.error()));
  if (auto updated = db::update_row_columns(**connection, db::Table::Students, assignments, id); !updated) {
    return std::unexpected(update_sql_failure(updated.error()));
  }
  if (new_name) {
    if (auto renamed = carry_name_to_sessions(**connection, id, *new_name); !renamed) {
      return std::unexpected(update_sql_failure(renamed.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(update_sql_failure(committed.error()));
  return {};
}

}  // namespace palisor::students
