// IndirectAbcEntry: one reported incident of an indirect ABC session (when and where, the
// antecedent and consequence categories with their notes, the behaviour and its severity, flagged
// terms, behaviour ids), its JSON reader and writer and the answer of the entry list commands.
// Plain values and pure functions, safe from any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::indirect_abc {

// The eighteen fields in their declared order (the order of the array form, of the missing-key
// checks and of the written members). Texts are free text to this record.
struct IndirectAbcEntry {
  std::string id;
  std::string session_id;
  std::string student_id;
  std::optional<std::string> case_id;
  std::string incident_date;
  std::optional<std::string> incident_time;
  std::string setting;                   // a setting key chosen by the front end
  Json antecedent_categories;            // any JSON value, null included (an array once stored)
  std::optional<std::string> antecedent_note;
  std::string behavior;
  std::optional<std::string> severity;   // text, not a number
  Json consequence_categories;
  std::optional<std::string> consequence_note;
  std::optional<Json> flagged_terms;     // null reads as none
  std::optional<std::vector<std::string>> behavior_ids;  // an empty list is not none
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> setting_note;
  bool operator==(const IndirectAbcEntry&) const = default;
};

// The record from a JSON object (exact keys, others skipped, members converted in byte order of
// their keys, then the ten required keys checked in field order) or an array of all eighteen
// values in field order; the reader's message ("invalid type: null, expected struct
// IndirectAbcEntry", "missing field `behavior`", "invalid length 2, expected struct
// IndirectAbcEntry with 18 elements", "invalid length 19, expected fewer elements in array", …).
std::expected<IndirectAbcEntry, std::string> deserialize_indirect_abc_entry(const Json& value);
std::expected<IndirectAbcEntry, std::string> deserialize_indirect_abc_entry(Json&& value);

// All eighteen members in field order, none as null; nested objects in byte order of their keys.
OrderedJson indirect_abc_entry_to_json(const IndirectAbcEntry& entry);

// Appends indirect_abc_entry_to_json as compact text.
void serialize_indirect_abc_entry(const IndirectAbcEntry& entry, std::string& out);

// The keys of its JSON object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<IndirectAbcEntry>);

}  // namespace palisor::indirect_abc

namespace palisor {
// The `entry` argument of the entry commands, read by deserialize_indirect_abc_entry.
template <>
std::expected<indirect_abc::IndirectAbcEntry, std::string> read_record<indirect_abc::IndirectAbcEntry>(Json&& value);
}  // namespace palisor
