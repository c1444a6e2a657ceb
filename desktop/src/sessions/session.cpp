/*
 * Converts JSON into a Session, driven by one table that ties each JSON key to its column name,
 * its member pointer and whether it must be present. A value enters through deserialize_session,
 * which reads an array by position and turns an object into a member list for
 * deserialize_session_members. Both routes convert each value through `fill`, which picks the
 * reader from the member's C++ type. The first fault ends the conversion with its message, and the
 * partly filled Session is discarded. No state is shared between calls, as the table is constant.
 */
#include "sessions/session.hpp"

#include "core/value_read.hpp"

#include <bitset>
#include <type_traits>
#include <vector>

namespace palisor::sessions {

// The order is part of the format: an array's element i goes to entry i, so moving a row changes
// how arrays are read, and it also decides which missing field is reported first. The last flag
// marks the ten keys an object must contain. It concerns presence and not content: `behaviors`
// must be there, yet may be null.
const std::array<SessionField, kSessionFieldCount> kSessionFields = {{
    SessionField{"id", "id", &Session::id, true},
    SessionField{"studentId", "student_id", &Session::student_id, true},
    SessionField{"studentName", "student_name", &Session::student_name, true},
    SessionField{"date", "date", &Session::date, true},
    SessionField{"method", "method", &Session::method, true},
    SessionField{"behaviors", "behaviors", &Session::behaviors, true},
    SessionField{"duration", "duration", &Session::duration, false},
    SessionField{"observationDuration", "observation_duration", &Session::observation_duration, false},
    SessionField{"sessionCode", "session_code", &Session::session_code, false},
    SessionField{"intervalCount", "interval_count", &Session::interval_count, false},
    SessionField{"data", "data", &Session::data, true},
    SessionField{"phase", "phase", &Session::phase, false},
    SessionField{"context", "context", &Session::context, false},
    SessionField{"sessionNotes", "session_notes", &Session::session_notes, false},
    SessionField{"createdAt", "created_at", &Session::created_at, true},
    SessionField{"updatedAt", "updated_at", &Session::updated_at, true},
    SessionField{"archivedAt", "archived_at", &Session::archived_at, false},
    SessionField{"logEntries", "log_entries", &Session::log_entries, false},
    SessionField{"abcEntries", "abc_entries", &Session::abc_entries, false},
    SessionField{"narrativeEntries", "narrative_entries", &Session::narrative_entries, false},
    SessionField{"durationEntries", "duration_entries", &Session::duration_entries, false},
    SessionField{"latencyEntries", "latency_entries", &Session::latency_entries, false},
    SessionField{"summaryData", "summary_data", &Session::summary_data, false},
    SessionField{"activityLog", "activity_log", &Session::activity_log, false},
    SessionField{"hashtagEvents", "hashtag_events", &Session::hashtag_events, false},
    SessionField{"aiSummary", "ai_summary", &Session::ai_summary, false},
    SessionField{"functionAnalysis", "function_analysis", &Session::function_analysis, false},
    SessionField{"contextualizedAnalysis", "contextualized_analysis", &Session::contextualized_analysis, false},
    SessionField{"sessionDigest", "session_digest", &Session::session_digest, false},
    SessionField{"sessionDigestKey", "session_digest_key", &Session::session_digest_key, false},
    SessionField{"peerEnabled", "peer_enabled", &Session::peer_enabled, true},
    SessionField{"peerEveryN", "peer_every_n", &Session::peer_every_n, false},
    SessionField{"writeUpDraft", "write_up_draft", &Session::write_up_draft, false},
    SessionField{"writeUpPlainText", "write_up_plain_text", &Session::write_up_plain_text, false},
    SessionField{"writeUpTemplateId", "write_up_template_id", &Session::write_up_template_id, false},
    SessionField{"writeUpUpdatedAt", "write_up_updated_at", &Session::write_up_updated_at, false},
    SessionField{"writeUpStatus", "write_up_status", &Session::write_up_status, false},
    SessionField{"writeUpTitle", "write_up_title", &Session::write_up_title, false},
    SessionField{"intervalSec", "interval_sec", &Session::interval_sec, false},
    SessionField{"aiValidationState", "ai_validation_state", &Session::ai_validation_state, false},
    SessionField{"source", "source", &Session::source, false},
    SessionField{"peerData", "peer_data", &Session::peer_data, false},
    SessionField{"frequencyEvents", "frequency_events", &Session::frequency_events, false},
    SessionField{"abcTags", "abc_tags", &Session::abc_tags, false},
    SessionField{"activitySet", "activity_set", &Session::activity_set, false},
    SessionField{"promptEachInterval", "prompt_each_interval", &Session::prompt_each_interval, false},
    SessionField{"dateOnly", "date_only", &Session::date_only, false},
    SessionField{"aiSummaryModel", "ai_summary_model", &Session::ai_summary_model, false},
    SessionField{"latencyStimulus", "latency_stimulus", &Session::latency_stimulus, false},
    SessionField{"pauses", "pauses", &Session::pauses, false},
    SessionField{"sessionKind", "session_kind", &Session::session_kind, false},
    SessionField{"teacher", "teacher", &Session::teacher, false},
    SessionField{"aiSummarySourceHash", "ai_summary_source_hash", &Session::ai_summary_source_hash, false},
    SessionField{"rasterViewMode", "raster_view_mode", &Session::raster_view_mode, false},
    SessionField{"durationViewMode", "duration_view_mode", &Session::duration_view_mode, false},
    SessionField{"refinementPending", "refinement_pending", &Session::refinement_pending, false},
}};

namespace {

using value_read::Read;

// Converts one member value into its field by the field's kind; answers the reader's message.
std::optional<std::string> fill(Session& session, const FieldMember& member, const Json& value) {
  // The visit compiles the body once for each pointer kind in FieldMember, so the type tests below
  // are settled at compile time and each kind gets just its own branch.
  return std::visit(
      [&](auto pointer) -> std::optional<std::string> {
        auto& slot = session.*pointer;
        using Slot = std::remove_reference_t<decltype(slot)>;
        // Assigns the slot only on success; on failure the reader's message becomes the result,
        // and nullopt means no fault.
        auto take = [&](auto read) -> std::optional<std::string> {
          if (!read) return std::move(read.error());
          slot = std::move(*read);
          return std::nullopt;
        };
        // A raw JSON member accepts any value, null included, so this branch cannot fail.
        if constexpr (std::is_same_v<Slot, Json>) {
          slot = value;
          return std::nullopt;
        } else if constexpr (std::is_same_v<Slot, std::string>) {
          return take(value_read::text(value));
        } else if constexpr (std::is_same_v<Slot, bool>) {
          return take(value_read::boolean(value));
        } else {
          // Optional kinds: null is no value.
          if (value.is_null()) {
            // Clears the slot explicitly, so null gives an empty optional whatever it held before.
            slot.reset();
            return std::nullopt;
          }
          using Inner = typename Slot::value_type;
          // Null was dealt with above, so an optional JSON member read from a document is either
          // empty or holds something other than null.
          if constexpr (std::is_same_v<Inner, Json>) {
            slot = value;
            return std::nullopt;
          } else if constexpr (std::is_same_v<Inner, std::string>) {
            return take(value_read::text(value));
          } else if constexpr (std::is_same_v<Inner, std::int64_t>) {
            return take(value_read::i64(value));
          } else if constexpr (std::is_same_v<Inner, double>) {
            return take(value_read::f64(value));
          } else {
            // Makes a new member kind without a reader fail to compile, where it would otherwise
            // be read as a boolean.
            static_assert(std::is_same_v<Inner, bool>);
            return take(value_read::boolean(value));
          }
        }
      },
      member);
}

// Accepts exactly 56 elements, each one converted, including those of optional fields, for which
// null stands for no value.
std::expected<Session, std::string> from_array(const Json& array) {
  Session session;
  const std::size_t count = array.size();
  for (std::size_t i = 0; i < kSessionFieldCount; ++i) {
    // Tested inside the loop, so a bad value ahead of the gap is reported first: with 55 elements
    // the first 55 are converted, and the length fault comes at i = 55.
    if (i >= count) return std::unexpected(value_read::invalid_length(count, "struct Session with 56 elements"));
    if (auto fault = fill(session, kSessionFields[i].member, array[i])) return std::unexpected(std::move(*fault));
  }
  // Surplus elements are reported only after all 56 fields have been read without fault.
  if (count > kSessionFieldCount) return std::unexpected(value_read::invalid_length(count, "fewer elements in array"));
  return session;
}

}  // namespace

// Takes a list and not an object so that a repeated key can still be seen. The value pointers are
// dereferenced unchecked and must not be null.
std::expected<Session, std::string> deserialize_session_members(
    std::span<const std::pair<std::string_view, const Json*>> members) {
  Session session;
  // Records which fields were given, as a Session alone cannot show whether an empty value was
  // read or left at its default.
  std::bitset<kSessionFieldCount> filled;
  for (const auto& [key, value] : members) {
    // A linear search; ending at 56 means that the key matched no entry.
    std::size_t index = 0;
    while (index < kSessionFieldCount && kSessionFields[index].key != key) ++index;
    if (index == kSessionFieldCount) continue;  // not a field: skipped with its value
    // Checked before the value is converted, so a second `id` is reported as a duplicate even if
    // its value is bad too.
    if (filled[index]) return std::unexpected("duplicate field `" + std::string(key) + "`");
    if (auto fault = fill(session, kSessionFields[index].member, *value)) return std::unexpected(std::move(*fault));
    filled[index] = true;
  }
  // Runs after all members were read, so a bad value takes precedence over a missing field. Absent
  // optional fields are no fault and keep their default.
  for (std::size_t i = 0; i < kSessionFieldCount; ++i) {
    if (kSessionFields[i].required && !filled[i]) return std::unexpected(value_read::missing_field(kSessionFields[i].key));
  }
  return session;
}

std::expected<Session, std::string> deserialize_session(const Json& value) {
  if (value.is_array()) return from_array(value);
  if (!value.is_object()) return std::unexpected(value_read::invalid_type(value, "struct Session"));
  // The parsed object holds each key once, in byte order of the keys.
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  // The list borrows keys and values from `value`, which stays alive until the call below returns.
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  return deserialize_session_members(members);
}

}  // namespace palisor::sessions

// Lets the generic record reader build a Session. The argument is an rvalue but is only read,
// since `fill` copies JSON values into the Session.
template <>
std::expected<palisor::sessions::Session, std::string> palisor::read_record<palisor::sessions::Session>(
    Json&& value) {
  return sessions::deserialize_session(value);
}
