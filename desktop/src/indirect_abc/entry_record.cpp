/*
 * Lays out the entry's JSON form once, as a table pairing each key with a struct member, from
 * which the shared helpers take both the reading and the key list. Every reading path here ends in
 * read_described on that table. Writing does not use the table: indirect_abc_entry_to_json names
 * each member itself, so a new field has to be added in both places.
 */
#include "indirect_abc/entry_record.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"
#include "core/json_text.hpp"

#include <tuple>
#include <utility>

namespace palisor::ai_inputs {

// Specialized ahead of the functions below, since C++ wants an explicit specialization declared
// before the first use that would instantiate it.
template <>
struct RecordFields<indirect_abc::IndirectAbcEntry> {
  using R = indirect_abc::IndirectAbcEntry;
  // Appears in the reader's messages ("expected struct IndirectAbcEntry"), so changing it changes
  // the error text callers see.
  static constexpr std::string_view name = "IndirectAbcEntry";
  // The order here is not the column order of the database row: behaviorIds precedes createdAt
  // here but follows updated_at there.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("sessionId", &R::session_id),
      required("studentId", &R::student_id),
      optional("caseId", &R::case_id),
      required("incidentDate", &R::incident_date),
      optional("incidentTime", &R::incident_time),
      required("setting", &R::setting),
      required("antecedentCategories", &R::antecedent_categories),
      optional("antecedentNote", &R::antecedent_note),
      required("behavior", &R::behavior),
      optional("severity", &R::severity),
      required("consequenceCategories", &R::consequence_categories),
      optional("consequenceNote", &R::consequence_note),
      optional("flaggedTerms", &R::flagged_terms),
      optional("behaviorIds", &R::behavior_ids),
      required("createdAt", &R::created_at),
      required("updatedAt", &R::updated_at),
      optional("settingNote", &R::setting_note),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor::indirect_abc {

std::vector<std::string> record_fields(std::type_identity<IndirectAbcEntry>) {
  return ai_inputs::described_keys<IndirectAbcEntry>();
}

namespace {

// Only an unset optional becomes null; a present but empty value keeps its kind, so behavior_ids
// holding an empty list is written as [] and an unset one as null.
template <class T>
OrderedJson value_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::expected<IndirectAbcEntry, std::string> deserialize_indirect_abc_entry(const Json& value) {
  return ai_inputs::read_described<IndirectAbcEntry>(value);
}

std::expected<IndirectAbcEntry, std::string> deserialize_indirect_abc_entry(Json&& value) {
  return ai_inputs::read_described<IndirectAbcEntry>(value);
}

OrderedJson indirect_abc_entry_to_json(const IndirectAbcEntry& entry) {
  OrderedJson object = OrderedJson::object();
  // The order of these assignments is the order of the written members, so it has to follow the
  // field table above.
  object["id"] = entry.id;
  object["sessionId"] = entry.session_id;
  object["studentId"] = entry.student_id;
  object["caseId"] = value_or_null(entry.case_id);
  object["incidentDate"] = entry.incident_date;
  object["incidentTime"] = value_or_null(entry.incident_time);
  object["setting"] = entry.setting;
  object["antecedentCategories"] = OrderedJson(entry.antecedent_categories);
  object["antecedentNote"] = value_or_null(entry.antecedent_note);
  object["behavior"] = entry.behavior;
  object["severity"] = value_or_null(entry.severity);
  object["consequenceCategories"] = OrderedJson(entry.consequence_categories);
  object["consequenceNote"] = value_or_null(entry.consequence_note);
  object["flaggedTerms"] = value_or_null(entry.flagged_terms);
  object["behaviorIds"] = value_or_null(entry.behavior_ids);
  object["createdAt"] = entry.created_at;
  object["updatedAt"] = entry.updated_at;
  object["settingNote"] = value_or_null(entry.setting_note);
  return object;
}

void serialize_indirect_abc_entry(const IndirectAbcEntry& entry, std::string& out) {
  // Adds to whatever out already holds, so a caller can build a larger text around the entry.
  out += write_json(indirect_abc_entry_to_json(entry));
}

}  // namespace palisor::indirect_abc

namespace palisor {
template <>
std::expected<indirect_abc::IndirectAbcEntry, std::string> read_record<indirect_abc::IndirectAbcEntry>(Json&& value) {
  return indirect_abc::deserialize_indirect_abc_entry(std::move(value));
}
}  // namespace palisor
