// The body reader walks the companion JSON reader's value with one field table per record; the
// writer fills one CompactWriter buffer.
#include "companion/protocol/state_message.hpp"

#include "companion/protocol/compact_writer.hpp"
#include "companion/protocol/record_fields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_set>

namespace palisor::companion {
namespace {

using Read = RecordRead;

}  // namespace

// Record overloads of read_value, found through JsonValue.
Read read_value(JsonValue& value, std::string_view name, CountMap& out) {
  if (value.type() != JsonValue::Type::Object) return record_type_fault(name);
  JsonObject& members = value.object();
  // Views into the keys of `members`, which must stay unmoved and unchanged while the loop runs.
  std::unordered_set<std::string_view> keys;
  keys.reserve(members.size());
  out.clear();
  out.reserve(members.size());
  for (JsonMember& member : members) {
    // A repeated key is refused rather than summed or overwritten: {"3":1,"3":2} fails. The error
    // names the field that holds the map, not the key.
    if (!keys.insert(member.key).second) return fmt::format("duplicate key in `{}`", name);
    std::uint32_t count = 0;
    if (Read error = read_value(member.value, name, count)) return error;
    // Appending keeps the order of the message, and write_counts later writes the pairs in that
    // same order.
    out.emplace_back(member.key, count);
  }
  return std::nullopt;
}

// Reads one element of "entries"; the vector reader passes the list's name down, so an element
// that is not an object is reported under that name, while a bad member is reported under its own.
// The four defaulted lists may be missing and then stay empty, which matches write_entry leaving
// empty lists out. A null for one of them is refused, unlike for the optional fields.
Read read_value(JsonValue& value, std::string_view name, AbcEntrySummary& out) {
  const RecordField fields[] = {
      record_field("id", out.id),
      record_field("draft", out.draft),
      record_field("behavior_id", out.behavior_id),
      record_field("behavior_ids", out.behavior_ids),
      record_field("ts_ms", out.ts_ms),
      record_field("a_count", out.a_count),
      record_field("c_count", out.c_count),
      record_field("c_category", out.c_category),
      record_field("antecedent_tag_ids", out.antecedent_tag_ids, /*defaulted=*/true),
      record_field("consequence_tag_ids", out.consequence_tag_ids, /*defaulted=*/true),
      record_field("antecedent_custom_labels", out.antecedent_custom_labels, /*defaulted=*/true),
      record_field("consequence_custom_labels", out.consequence_custom_labels, /*defaulted=*/true),
      record_field("activity_id", out.activity_id),
      record_field("activity_text", out.activity_text),
  };
  return read_record(value, name, fields);
}

// Both times are whole numbers here. An entry without "end_elapsed_s", or with null there, reads
// as one with no end; the other two members are required.
Read read_value(JsonValue& value, std::string_view name, DurationEntrySummary& out) {
  const RecordField fields[] = {record_field("behavior_id", out.behavior_id), record_field("start_elapsed_s", out.start_elapsed_s),
                          record_field("end_elapsed_s", out.end_elapsed_s)};
  return read_record(value, name, fields);
}

// Differs from the duration entry in two ways: "behavior_id" may be missing, and the times are
// real numbers, so both 3 and 3.25 are accepted for "start_elapsed_s".
Read read_value(JsonValue& value, std::string_view name, LatencyEntrySummary& out) {
  const RecordField fields[] = {record_field("behavior_id", out.behavior_id), record_field("start_elapsed_s", out.start_elapsed_s),
                          record_field("end_elapsed_s", out.end_elapsed_s)};
  return read_record(value, name, fields);
}

namespace {

// The fields of each variant, in wire order.
std::vector<RecordField> state_fields_of(state::Idle&) { return {}; }
// An empty table accepts an object with whatever further members, since unknown names are skipped.
std::vector<RecordField> state_fields_of(state::Ended&) { return {}; }
// The table holds pointers into `r`, so `r` must stay in place until the read is done. Only
// "elapsed_s" is required. A new field needs an entry here and a line in write_fields, or it is
// lost in one direction. read_record_fields tracks seen fields in 64 bits, so a table may not grow
// past 64 entries.
std::vector<RecordField> state_fields_of(state::Running& r) {
  return {record_field("elapsed_s", r.elapsed_s),
          record_field("paused", r.paused),
          record_field("interval", r.interval),
          record_field("total", r.total),
          record_field("interval_remaining_s", r.interval_remaining_s),
          record_field("marked_targets", r.marked_targets),
          record_field("frequency_counts", r.frequency_counts),
          record_field("frequency_total", r.frequency_total),
          record_field("frequency_undo_target_id", r.frequency_undo_target_id),
          record_field("frequency_peer_counts", r.frequency_peer_counts),
          record_field("frequency_peer_total", r.frequency_peer_total),
          record_field("frequency_undo_subject", r.frequency_undo_subject),
          record_field("kind", r.kind),
          record_field("entries", r.entries),
          record_field("active_behaviors", r.active_behaviors),
          record_field("duration_entries", r.duration_entries),
          record_field("latency_entries", r.latency_entries),
          record_field("trial_active", r.trial_active),
          record_field("current_activity", r.current_activity),
          record_field("current_activity_text", r.current_activity_text),
          record_field("last_seq_applied", r.last_seq_applied)};
}
std::vector<RecordField> state_fields_of(state::MtsPause& p) { return {record_field("prompt", p.prompt), record_field("interval", p.interval)}; }
std::vector<RecordField> state_fields_of(state::Countdown& c) { return {record_field("remaining_s", c.remaining_s)}; }
std::vector<RecordField> state_fields_of(state::VoiceStatus& s) { return {record_field("clip_id", s.clip_id), record_field("status", s.status)}; }

// Reads the variant named `name` into `out`.
template <std::size_t I = 0>
Read read_variant(std::string_view name, JsonObject& members, StateBody& out) {
  // The recursion ran through the alternatives without a match. The names in this text are written
  // out by hand and have to follow the variant when it changes.
  if constexpr (I == std::variant_size_v<StateBody>) {
    return std::string(
        "unknown variant of `state`, expected one of `idle`, `running`, `mts_pause`, `countdown`, `ended`, `voice_status`");
  } else {
    using Variant = std::variant_alternative_t<I, StateBody>;
    // Compares with one alternative per step: "mts_pause" falls through until the step whose
    // Variant::name equals it, and the rest are not tried.
    if (name != Variant::name) return read_variant<I + 1>(name, members, out);
    // The alternative is created inside `out` first, because the field table points at its
    // members. When a field fails, `out` is left partly filled and must be dropped, as
    // read_state_body_text does.
    Variant& variant = out.template emplace<I>();
    return read_record_fields(members, state_fields_of(variant), "state");
  }
}

// Writing.
void write_list(CompactWriter& out, const std::vector<std::uint32_t>& list) {
  out.begin_array();
  for (const std::uint32_t item : list) out.unsigned_integer(item);
  out.end_array();
}
void write_list(CompactWriter& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const std::string& item : list) out.string(item);
  out.end_array();
}
// Does not look for repeated keys: a map that holds one twice would be written that way and then
// refused by the reader.
void write_counts(CompactWriter& out, const CountMap& counts) {
  out.begin_object();
  for (const auto& [key, count] : counts) out.key(key).unsigned_integer(count);
  out.end_object();
}

// Members come in the order of the reader's table, which keeps the text the same for equal
// entries.
void write_entry(CompactWriter& out, const AbcEntrySummary& e) {
  out.begin_object().key("id").string(e.id).key("draft").boolean(e.draft).key("behavior_id").unsigned_integer(e.behavior_id);
  // An optional list keeps absent and empty apart: an empty one is written as [], an absent one
  // not at all. The plain lists below cannot, so empty means left out.
  if (e.behavior_ids) write_list(out.key("behavior_ids"), *e.behavior_ids);
  out.key("ts_ms").unsigned_integer(e.ts_ms).key("a_count").unsigned_integer(e.a_count);
  out.key("c_count").unsigned_integer(e.c_count);
  if (e.c_category) out.key("c_category").string(enum_name(*e.c_category));
  if (!e.antecedent_tag_ids.empty()) write_list(out.key("antecedent_tag_ids"), e.antecedent_tag_ids);
  if (!e.consequence_tag_ids.empty()) write_list(out.key("consequence_tag_ids"), e.consequence_tag_ids);
  if (!e.antecedent_custom_labels.empty()) write_list(out.key("antecedent_custom_labels"), e.antecedent_custom_labels);
  if (!e.consequence_custom_labels.empty()) write_list(out.key("consequence_custom_labels"), e.consequence_custom_labels);
  if (e.activity_id) out.key("activity_id").string(*e.activity_id);
  if (e.activity_text) out.key("activity_text").string(*e.activity_text);
  out.end_object();
}

// An absent value leaves out the whole member instead of writing null; the reader takes both as
// absent.
void write_optional(CompactWriter& out, std::string_view key, const std::optional<std::uint32_t>& value) {
  if (value) out.key(key).unsigned_integer(*value);
}
void write_optional(CompactWriter& out, std::string_view key, const std::optional<bool>& value) {
  if (value) out.key(key).boolean(*value);
}
void write_optional(CompactWriter& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.key(key).string(*value);
}

// Nothing to add after "state", but std::visit in write_open needs an overload for each
// alternative.
void write_fields(CompactWriter&, const state::Idle&) {}
void write_fields(CompactWriter&, const state::Ended&) {}
void write_fields(CompactWriter& out, const state::MtsPause& p) {
  out.key("prompt").boolean(p.prompt).key("interval").unsigned_integer(p.interval);
}
void write_fields(CompactWriter& out, const state::Countdown& c) { out.key("remaining_s").unsigned_integer(c.remaining_s); }
void write_fields(CompactWriter& out, const state::VoiceStatus& s) {
  write_optional(out, "clip_id", s.clip_id);
  out.key("status").string(enum_name(s.status));
}
// The order of the statements is the order of the members on the wire. Only "elapsed_s" is certain
// to be written. A list or map that is present but empty still appears, as [] or {}, so a receiver
// can tell it from an absent one.
void write_fields(CompactWriter& out, const state::Running& r) {
  out.key("elapsed_s").unsigned_integer(r.elapsed_s);
  write_optional(out, "paused", r.paused);
  write_optional(out, "interval", r.interval);
  write_optional(out, "total", r.total);
  write_optional(out, "interval_remaining_s", r.interval_remaining_s);
  if (r.marked_targets) write_list(out.key("marked_targets"), *r.marked_targets);
  if (r.frequency_counts) write_counts(out.key("frequency_counts"), *r.frequency_counts);
  write_optional(out, "frequency_total", r.frequency_total);
  write_optional(out, "frequency_undo_target_id", r.frequency_undo_target_id);
  if (r.frequency_peer_counts) write_counts(out.key("frequency_peer_counts"), *r.frequency_peer_counts);
  write_optional(out, "frequency_peer_total", r.frequency_peer_total);
  if (r.frequency_undo_subject) out.key("frequency_undo_subject").string(enum_name(*r.frequency_undo_subject));
  if (r.kind) out.key("kind").string(enum_name(*r.kind));
  if (r.entries) {
    out.key("entries").begin_array();
    for (const AbcEntrySummary& entry : *r.entries) write_entry(out, entry);
    out.end_array();
  }
  if (r.active_behaviors) write_list(out.key("active_behaviors"), *r.active_behaviors);
  if (r.duration_entries) {
    out.key("duration_entries").begin_array();
    for (const DurationEntrySummary& d : *r.duration_entries) {
      out.begin_object().key("behavior_id").unsigned_integer(d.behavior_id).key("start_elapsed_s").unsigned_integer(d.start_elapsed_s);
      write_optional(out, "end_elapsed_s", d.end_elapsed_s);
      out.end_object();
    }
    out.end_array();
  }
  if (r.latency_entries) {
    out.key("latency_entries").begin_array();
    for (const LatencyEntrySummary& l : *r.latency_entries) {
      out.begin_object();
      write_optional(out, "behavior_id", l.behavior_id);
      // Must be finite: a number that is not would be written as null, which the reader refuses
      // for this required field.
      out.key("start_elapsed_s").real(l.start_elapsed_s);
      if (l.end_elapsed_s) out.key("end_elapsed_s").real(*l.end_elapsed_s);
      out.end_object();
    }
    out.end_array();
  }
  write_optional(out, "trial_active", r.trial_active);
  write_optional(out, "current_activity", r.current_activity);
  write_optional(out, "current_activity_text", r.current_activity_text);
  if (r.last_seq_applied) out.key("last_seq_applied").unsigned_integer(*r.last_seq_applied);
}

// The object without its closing brace.
void write_open(CompactWriter& out, const StateUpdate& update) {
  // Leaves the object open so that a caller can add members before it closes it. A countdown with
  // v 2 and 3 seconds left gives {"v":2,"state":"countdown","remaining_s":3 at this point. `v` is
  // written as given, unchecked.
  out.begin_object().key("v").unsigned_integer(update.v);
  std::visit([&](const auto& body) {
    out.key("state").string(body.name);
    write_fields(out, body);
  }, update.body);
}

// Used by the stamped writer alone; write_state_update starts from its caller's string instead.
constexpr std::size_t kInitialCapacity = 128;

}  // namespace

std::expected<StateBody, std::string> read_state_body_text(std::string_view json_text) {
  // The first limit is set to the largest size, so in effect it refuses nothing; nesting depth
  // stays bounded.
  auto value = read_json_value(json_text, JsonLimits{std::numeric_limits<std::size_t>::max(), kJsonMaxDepth});
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->type() != JsonValue::Type::Object) return std::unexpected(std::string("state body must be a JSON object"));
  JsonObject& members = value->object();
  const JsonValue* state = nullptr;
  // Looks for "state" before reading a field, because it may stand anywhere:
  // {"interval":4,"state":"mts_pause","prompt":true} is read as well as one that starts with it.
  for (const JsonMember& member : members) {
    if (member.key != "state") continue;
    // Has to be caught here, since read_record_fields passes over "state" and would not notice a
    // second one.
    if (state != nullptr) return std::unexpected(std::string("duplicate field `state`"));
    state = &member.value;
  }
  if (state == nullptr) return std::unexpected(std::string("missing field `state`"));
  if (state->type() != JsonValue::Type::String) return std::unexpected(record_type_fault("state"));
  const std::string name = state->string();
  StateBody body;
  // Members outside the chosen table, such as "v", "session_token" and "state_revision", are
  // skipped, so a stamped update can be read too and its version is not checked here.
  if (Read error = read_variant(name, members, body)) return std::unexpected(std::move(*error));
  return body;
}

// Goes through text so that both entry points apply the same rules, at the price of writing and
// parsing the value once more.
std::expected<StateBody, std::string> read_state_body(const Json& body) { return read_state_body_text(write_json(body)); }

void write_state_update(const StateUpdate& update, std::string& out) {
  // The string's buffer moves into the writer and comes back through take(), so a caller can pass
  // the same string again and again; `out` is not usable in between.
  CompactWriter writer(std::move(out));
  write_open(writer, update);
  writer.end_object();
  out = writer.take();
}

std::string write_stamped_state_update(const StateUpdate& update, std::string_view session_token,
                                       std::uint64_t state_revision) {
  CompactWriter writer(kInitialCapacity);
  write_open(writer, update);
  // The stamps come last, after the variant's own fields: the countdown above ends in
  // "remaining_s":3,"session_token":"abc","state_revision":7}. Neither value is checked.
  writer.key("session_token").string(session_token).key("state_revision").unsigned_integer(state_revision);
  writer.end_object();
  return writer.take();
}

std::string ended_state_message() {
  std::string out;
  // Gives {"v":2,"state":"ended"}, without a token or revision.
  write_state_update(StateUpdate{state::Ended{}, 2}, out);
  return out;
}

}  // namespace palisor::companion
