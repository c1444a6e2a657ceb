// IndirectAbcSession: one indirect ABC session as the web front end sees it, with its JSON reader
// (an object by exact key, or an array of exactly the seventeen values in declared order) and its
// writer (all seventeen keys in declared order). Plain values and pure functions; any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "indirect_abc/behavior_catalog.hpp"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::indirect_abc {

// The seventeen fields in declared order (the order of the JSON keys, of the columns and of the
// bound parameters ?1 to ?17). Texts are kept exactly as given; no field is checked beyond its kind.
struct IndirectAbcSession {
  std::string id;
  std::string student_id;
  std::optional<std::string> case_id;
  std::string author_name;
  std::string author_role;
  std::string source_form;
  std::optional<std::string> source_document;
  std::optional<std::string> date_range_start;
  std::optional<std::string> date_range_end;
  std::string entered_by;
  std::string entered_at;
  std::optional<std::string> summary_triggers;
  std::optional<std::string> summary_stops;
  std::optional<std::string> summary_get_avoid;
  std::optional<BehaviorCatalog> behaviors;
  std::optional<Json> form_snapshot;  // any JSON value; a JSON null counts as absent
  std::optional<std::string> round_status;
};

// The record, or the reader's message: "missing field `authorRole`", "invalid type: integer `5`,
// expected a string", "invalid length 3, expected struct IndirectAbcSession with 17 elements",
// "invalid type: string \"x\", expected struct IndirectAbcSession", …
std::expected<IndirectAbcSession, std::string> read_indirect_abc_session(Json&& value);

// The object with all seventeen keys in declared order, absent values as null.
OrderedJson indirect_abc_session_to_json(const IndirectAbcSession& session);

// The keys of its JSON object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<IndirectAbcSession>);

}  // namespace palisor::indirect_abc

namespace palisor {
// The `session` argument of create_indirect_abc_session and update_indirect_abc_session.
template <>
std::expected<indirect_abc::IndirectAbcSession, std::string> read_record<indirect_abc::IndirectAbcSession>(
    Json&& value);
}  // namespace palisor
