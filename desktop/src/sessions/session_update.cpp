#include "sessions/session_update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::sessions {

namespace {

using db::DbCommandError;
using db::SqlValue;

// How a column stores a value, and so which values it reads back.
enum class Stored {
  Text,      // TEXT: a string as it is; other values by their JSON kind (numbers become text)
  JsonText,  // TEXT holding a document: every value as its compact JSON text
  Integer,   // INTEGER read as an optional integer
  Number,    // INTEGER column read as an optional real: numbers (and booleans as 1 or 0)
  Flag,      // INTEGER 1 or 0 read as a flag
};

struct AcceptedKey {
  std::string_view camel;
  std::string_view column;  // also the snake_case spelling of the key
  Stored stored;
};

constexpr std::array<AcceptedKey, 49> kAcceptedKeys = {{
    {"studentId", "student_id", Stored::Text},
    {"studentName", "student_name", Stored::Text},
    {"date", "date", Stored::Text},
    {"method", "method", Stored::Text},
    {"behaviors", "behaviors", Stored::JsonText},
    {"duration", "duration", Stored::Integer},
    {"observationDuration", "observation_duration", Stored::Number},
    {"sessionCode", "session_code", Stored::Text},
    {"intervalCount", "interval_count", Stored::Integer},
    {"data", "data", Stored::JsonText},
    {"phase", "phase", Stored::Text},
    {"context", "context", Stored::Text},
    {"sessionNotes", "session_notes", Stored::Text},
    {"logEntries", "log_entries", Stored::JsonText},
    {"abcEntries", "abc_entries", Stored::JsonText},
    {"narrativeEntries", "narrative_entries", Stored::JsonText},
    {"durationEntries", "duration_entries", Stored::JsonText},
    {"latencyEntries", "latency_entries", Stored::JsonText},
    {"summaryData", "summary_data", Stored::JsonText},
    {"activityLog", "activity_log", Stored::JsonText},
    {"hashtagEvents", "hashtag_events", Stored::JsonText},
    {"aiSummary", "ai_summary", Stored::Text},
    {"functionAnalysis", "function_analysis", Stored::Text},
    {"contextualizedAnalysis", "contextualized_analysis", Stored::Text},
    {"sessionDigest", "session_digest", Stored::Text},
    {"sessionDigestKey", "session_digest_key", Stored::Text},
    {"peerEnabled", "peer_enabled", Stored::Flag},
    {"writeUpDraft", "write_up_draft", Stored::Text},
    {"writeUpPlainText", "write_up_plain_text", Stored::Text},
    {"writeUpTemplateId", "write_up_template_id", Stored::Text},
    {"writeUpUpdatedAt", "write_up_updated_at", Stored::Text},
    {"writeUpStatus", "write_up_status", Stored::Text},
    {"writeUpTitle", "write_up_title", Stored::Text},
    {"intervalSec", "interval_sec", Stored::Integer},
    {"aiValidationState", "ai_validation_state", Stored::JsonText},
    {"peerData", "peer_data", Stored::JsonText},
    {"frequencyEvents", "frequency_events", Stored::JsonText},
    {"abcTags", "abc_tags", Stored::JsonText},
    {"activitySet", "activity_set", Stored::JsonText},
    {"promptEachInterval", "prompt_each_interval", Stored::Flag},
    {"dateOnly", "date_only", Stored::Flag},
    {"aiSummaryModel", "ai_summary_model", Stored::JsonText},
    {"latencyStimulus", "latency_stimulus", Stored::Text},
    {"pauses", "pauses", Stored::JsonText},
    {"teacher", "teacher", Stored::Text},
    {"aiSummarySourceHash", "ai_summary_source_hash", Stored::Text},
    {"rasterViewMode", "raster_view_mode", Stored::Text},
    {"durationViewMode", "duration_view_mode", Stored::Text},
    {"refinementPending", "refinement_pending", Stored::JsonText},
}};

const AcceptedKey* accepted(std::string_view key) {
  for (const AcceptedKey& entry : kAcceptedKeys) {
    if (entry.camel == key || entry.column == key) return &entry;
  }
  return nullptr;
}

bool is_view_mode(const AcceptedKey& entry) {
  return entry.column == "raster_view_mode" || entry.column == "duration_view_mode";
}

// A value by its JSON kind: strings, booleans as 1 or 0, integers, other numbers as reals (an
// integer above the signed range too), lists and objects as their JSON text.
SqlValue by_kind(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return static_cast<double>(v);
  }
  if (value.is_number()) return value.get<double>();
  return write_json(value);
}

// A whole number that the INTEGER column keeps as an integer, or none.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // [-2^63, 2^63): exactly the doubles that convert to a signed 64-bit integer.
    if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

DbCommandError refused(std::string_view key, std::string_view expected) {
  return DbCommandError{DbCommandError::Code::Other,
                        fmt::format("updates: the value of `{}` must be {}; nothing was changed", key, expected)};
}

// The parameter for a non-null value of the column, or the refusal naming the key.
std::expected<SqlValue, DbCommandError> parameter(const AcceptedKey& entry, std::string_view key, const Json& value) {
  switch (entry.stored) {
    case Stored::Text: return by_kind(value);
    case Stored::JsonText: return SqlValue(write_json(value));
    case Stored::Integer:
      if (auto whole = whole_number(value)) return SqlValue(*whole);
      return std::unexpected(refused(key, "a whole number within the signed 64-bit range, or null"));
    case Stored::Number:
      // A boolean is stored as 1 or 0, which reads back as a number.
      if (value.is_number() || value.is_boolean()) return by_kind(value);
      return std::unexpected(refused(key, "a number or null"));
    case Stored::Flag:
      if (value.is_boolean()) return by_kind(value);
      return std::unexpected(refused(key, "true, false or null"));
  }
  return std::unexpected(refused(key, "a value of its kind"));
}

}  // namespace

std::expected<void, DbCommandError> update_session(db::DbState& state, std::string_view id, const Json& updates,
                                                   bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!updates.is_object()) return std::unexpected(DbCommandError{DbCommandError::Code::Other, "updates must be a JSON object"});

  std::vector<std::string> assignments;
  std::vector<SqlValue> parameters;
  bool content_change = false;
  for (auto it = updates.begin(); it != updates.end(); ++it) {  // byte order of the keys
    const AcceptedKey* entry = accepted(it.key());
    if (entry == nullptr) continue;
    if (it.value().is_null()) {
      assignments.push_back(fmt::format("{} = NULL", entry->column));
    } else {
      auto value = parameter(*entry, it.key(), it.value());
      if (!value) return std::unexpected(std::move(value.error()));
      assignments.push_back(fmt::format("{} = ?", entry->column));
      parameters.push_back(std::move(*value));
    }
    if (!is_view_mode(*entry)) content_change = true;
  }
  if (assignments.empty()) return {};
  if (content_change) assignments.emplace_back("updated_at = datetime('now')");

  auto statement =
      (*connection)->prepare(fmt::format("UPDATE sessions SET {} WHERE id = ?", fmt::join(assignments, ", ")));
  if (!statement) return std::unexpected(db::command_error_from_sqlite(statement.error()));
  int index = 1;
  for (const SqlValue& value : parameters) {
    if (auto bound = statement->bind(index++, value); !bound) {
      return std::unexpected(db::command_error_from_sqlite(bound.error()));
    }
  }
  if (auto bound = statement->bind_text(index, id); !bound) {
    return std::unexpected(db::command_error_from_sqlite(bound.error()));
  }
  if (auto done = statement->execute(); !done) return std::unexpected(db::command_error_from_sqlite(done.error()));
  return {};
}

}  // namespace palisor::sessions
