/*
 * Maps an interview between its three forms: table row, C++ value and JSON object. The field
 * description drives the JSON reader and the key list, while the row mapper and the JSON writer
 * each spell out the fields themselves. A new field therefore has to be added to the struct, the
 * description, INTERVIEW_COLUMNS, the row reader and the writer, at the same position in each.
 * Rows are read in two passes, first the raw column texts and then the JSON parsing, so that a
 * wrong column type fails the row while damaged JSON only empties its field.
 */
#include "interviews/interview_record.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"
#include "core/logging.hpp"
#include "db/json_values.hpp"
#include "db/query_rows.hpp"

#include <tuple>
#include <utility>

namespace palisor::ai_inputs {

// Describes the record to the generic reader: each entry ties a JSON key to a member. The keys are
// camelCase while the columns are snake_case, so studentId here is student_id in the table. Only
// the first four must be present. The tuple's order is also the order of the array form, so moving
// an entry changes which element fills which member.
template <>
struct RecordFields<interviews::Interview> {
  using R = interviews::Interview;
  static constexpr std::string_view name = "Interview";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("studentId", &R::student_id),
      required("createdAt", &R::created_at),
      required("status", &R::status),
      optional("audioPath", &R::audio_path),
      optional("error", &R::error),
      optional("segments", &R::segments),
      optional("speakerRoles", &R::speaker_roles),
      optional("evidence", &R::evidence),
      optional("chunkExtractions", &R::chunk_extractions),
      optional("proseRaw", &R::prose_raw),
      optional("document", &R::document),
      optional("direction", &R::direction),
      optional("reviewOverrides", &R::review_overrides),
      optional("analysisState", &R::analysis_state),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor::interviews {

// Taken from the same description the reader uses, so the listed keys cannot drift from the
// accepted ones.
std::vector<std::string> record_fields(std::type_identity<Interview>) {
  return ai_inputs::described_keys<Interview>();
}

namespace {

// A JSON-text column: NULL is none, damaged text is none and logged.
std::optional<Json> json_column(std::optional<std::string> text, std::string_view column) {
  // NULL returns before the parser is called, so an unset column is never logged as damaged.
  if (!text) return std::nullopt;
  return db::parse_logged_json_column(kInterviewsLogTarget, "interviews", column, *text);
}

}  // namespace

std::expected<Interview, db::SqlError> interview_row_to_json(const db::Statement& row) {
  Interview record;
  // The JSON columns land in these texts first because the record holds parsed values; plain texts
  // go straight into the record.
  std::optional<std::string> segments, speaker_roles, evidence, chunk_extractions, document, direction,
      review_overrides, analysis_state;
  // Each call takes the next column, so the chain must follow INTERVIEW_COLUMNS exactly. prose_raw
  // sits between chunk_extractions and document and is read into the record as it is. Swapping two
  // calls of the same kind would compile and silently exchange their values.
  auto read = db::RowReader(row)
                  .text(record.id)
                  .text(record.student_id)
                  .text(record.created_at)
                  .text(record.status)
                  .optional_text(record.audio_path)
                  .optional_text(record.error)
                  .optional_text(segments)
                  .optional_text(speaker_roles)
                  .optional_text(evidence)
                  .optional_text(chunk_extractions)
                  .optional_text(record.prose_raw)
                  .optional_text(document)
                  .optional_text(direction)
                  .optional_text(review_overrides)
                  .optional_text(analysis_state)
                  .finish();
  // Checked before any JSON is parsed, so a row that fails here logs nothing about its JSON
  // columns.
  if (!read) return std::unexpected(std::move(read.error()));
  // The literal names the column in the log entry, so it has to match the text passed beside it.
  record.segments = json_column(std::move(segments), "segments");
  record.speaker_roles = json_column(std::move(speaker_roles), "speaker_roles");
  record.evidence = json_column(std::move(evidence), "evidence");
  record.chunk_extractions = json_column(std::move(chunk_extractions), "chunk_extractions");
  record.document = json_column(std::move(document), "document");
  record.direction = json_column(std::move(direction), "direction");
  record.review_overrides = json_column(std::move(review_overrides), "review_overrides");
  record.analysis_state = json_column(std::move(analysis_state), "analysis_state");
  return record;
}

std::expected<Interview, std::string> read_interview_json(const Json& value) {
  return ai_inputs::read_described<Interview>(value);
}

std::expected<Interview, std::string> read_interview_json(Json&& value) {
  return ai_inputs::read_described<Interview>(value);
}

OrderedJson interview_to_json(const Interview& interview) {
  // The ordered object keeps members as they are inserted, so the order of these assignments is
  // the order of the output.
  OrderedJson object = OrderedJson::object();
  object["id"] = interview.id;
  object["studentId"] = interview.student_id;
  object["createdAt"] = interview.created_at;
  object["status"] = interview.status;
  // An absent value is still written: an interview without audio gets "audioPath":null, not a
  // missing key.
  object["audioPath"] = db::json_or_null<OrderedJson>(interview.audio_path);
  object["error"] = db::json_or_null<OrderedJson>(interview.error);
  object["segments"] = db::json_or_null<OrderedJson>(interview.segments);
  object["speakerRoles"] = db::json_or_null<OrderedJson>(interview.speaker_roles);
  object["evidence"] = db::json_or_null<OrderedJson>(interview.evidence);
  object["chunkExtractions"] = db::json_or_null<OrderedJson>(interview.chunk_extractions);
  object["proseRaw"] = db::json_or_null<OrderedJson>(interview.prose_raw);
  object["document"] = db::json_or_null<OrderedJson>(interview.document);
  object["direction"] = db::json_or_null<OrderedJson>(interview.direction);
  object["reviewOverrides"] = db::json_or_null<OrderedJson>(interview.review_overrides);
  object["analysisState"] = db::json_or_null<OrderedJson>(interview.analysis_state);
  return object;
}

void write_interview_json(const Interview& interview, std::string& out) {
  out += write_json(interview_to_json(interview));
}

}  // namespace palisor::interviews

namespace palisor {
template <>
std::expected<interviews::Interview, std::string> read_record<interviews::Interview>(Json&& value) {
  // A named rvalue reference is an lvalue, so without the move the const overload would be chosen.
  return interviews::read_interview_json(std::move(value));
}
}  // namespace palisor
