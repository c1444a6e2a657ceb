/*
 * Turns JSON into an indirect ABC session record and back. One table of fields pairs each JSON key
 * with its struct member, and both the reader and the key list are instantiated from it. The
 * writer does not use that table but spells out its keys by hand, so a new field has to be added
 * in both places. Commands reach the reader through the read_record specialization at the end, and
 * nothing here keeps state between calls.
 */
#include "indirect_abc/session_record.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"

#include <tuple>
#include <utility>

namespace palisor::ai_inputs {

// An explicit specialization has to stand in a namespace enclosing its template and ahead of the
// first use that would instantiate it, so this block comes before record_fields and the reader.
template <>
struct RecordFields<indirect_abc::IndirectAbcSession> {
  using R = indirect_abc::IndirectAbcSession;
  static constexpr std::string_view name = "IndirectAbcSession";
  // The order matters for the array form of the input: counting from zero, element 2 is read as
  // caseId and element 3 as authorName, so a field inserted in the middle shifts the later ones.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("studentId", &R::student_id),
      optional("caseId", &R::case_id),
      required("authorName", &R::author_name),
      required("authorRole", &R::author_role),
      required("sourceForm", &R::source_form),
      optional("sourceDocument", &R::source_document),
      optional("dateRangeStart", &R::date_range_start),
      optional("dateRangeEnd", &R::date_range_end),
      required("enteredBy", &R::entered_by),
      required("enteredAt", &R::entered_at),
      optional("summaryTriggers", &R::summary_triggers),
      optional("summaryStops", &R::summary_stops),
      optional("summaryGetAvoid", &R::summary_get_avoid),
      optional("behaviors", &R::behaviors),
      optional("formSnapshot", &R::form_snapshot),
      optional("roundStatus", &R::round_status),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor::indirect_abc {

std::vector<std::string> record_fields(std::type_identity<IndirectAbcSession>) {
  return ai_inputs::described_keys<IndirectAbcSession>();
}

namespace {

// Both branches name OrderedJson because a string and nullptr have no common type for the
// conditional.
OrderedJson text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

}  // namespace

std::expected<IndirectAbcSession, std::string> read_indirect_abc_session(Json&& value) {
  return ai_inputs::read_described<IndirectAbcSession>(value);
}

OrderedJson indirect_abc_session_to_json(const IndirectAbcSession& session) {
  OrderedJson object = OrderedJson::object();
  object["id"] = session.id;
  object["studentId"] = session.student_id;
  object["caseId"] = text_or_null(session.case_id);
  object["authorName"] = session.author_name;
  object["authorRole"] = session.author_role;
  object["sourceForm"] = session.source_form;
  object["sourceDocument"] = text_or_null(session.source_document);
  object["dateRangeStart"] = text_or_null(session.date_range_start);
  object["dateRangeEnd"] = text_or_null(session.date_range_end);
  object["enteredBy"] = session.entered_by;
  object["enteredAt"] = session.entered_at;
  object["summaryTriggers"] = text_or_null(session.summary_triggers);
  object["summaryStops"] = text_or_null(session.summary_stops);
  object["summaryGetAvoid"] = text_or_null(session.summary_get_avoid);
  object["behaviors"] = session.behaviors ? behavior_catalog_to_json(*session.behaviors) : OrderedJson(nullptr);
  // A Json object converts with its members in byte order of their keys.
  object["formSnapshot"] = session.form_snapshot ? OrderedJson(*session.form_snapshot) : OrderedJson(nullptr);
  object["roundStatus"] = text_or_null(session.round_status);
  return object;
}

}  // namespace palisor::indirect_abc

namespace palisor {
template <>
std::expected<indirect_abc::IndirectAbcSession, std::string> read_record<indirect_abc::IndirectAbcSession>(
    Json&& value) {
  // A named rvalue reference is an lvalue, so without the move it would not bind to the reader's
  // Json&& parameter.
  return indirect_abc::read_indirect_abc_session(std::move(value));
}
}  // namespace palisor
