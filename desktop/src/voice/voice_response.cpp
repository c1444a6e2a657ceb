// The voice reply decoder on the shared line reader: the tag selects the variant, each record's
// matcher names its fields, and the two lists of a transcript are read element by element.
#include "voice/voice_response.hpp"

#include "sidecar/line_reader.hpp"

#include <array>
#include <utility>

namespace palisor::voice {
namespace {

using sidecar::FieldSpec;
using sidecar::LineJson;
using sidecar::LineObject;
using sidecar::read_f64;
using sidecar::read_fields;
using sidecar::read_optional_text;
using sidecar::read_optional_unsigned;
using sidecar::read_text;
using sidecar::read_unsigned;
using sidecar::decoded_or_fault;
using sidecar::Step;

// A tag's position here becomes the number that read_reply casts to ResponseTag, so this array and
// the enum below must keep the same order: "preload_ready" stands at index 4, as does
// PreloadReady. A new tag needs an entry in both and a case in read_reply.
constexpr std::array<std::string_view, 8> kResponseTags = {
    "hello", "pong", "ok", "error", "preload_ready", "short_transcript", "progress", "transcript"};
enum class ResponseTag { Hello, Pong, Ok, Error, PreloadReady, ShortTranscript, Progress, Transcript };

// In this and the following tables each entry pairs a member's name with a flag that is true when
// the reply must carry it. The enum after each table lists the same fields in the same order,
// because the names are tied to the enumerators by position alone.
constexpr std::array<FieldSpec, 1> kHelloFields{{{"protocol_version", true}}};
enum class HelloField { ProtocolVersion };

constexpr std::array<FieldSpec, 3> kPreloadReadyFields{{{"model_size", true}, {"load_time_ms", true}, {"engine", false}}};
enum class PreloadReadyField { ModelSize, LoadTimeMs, Engine };

// Only the text and the duration are required. Without "engine" the record keeps its empty string,
// and a timing that was not given stays an empty optional, so it can be told apart from a measured
// 0.
constexpr std::array<FieldSpec, 6> kShortTranscriptFields{{{"text", true},
                                                            {"duration_sec", true},
                                                            {"engine", false},
                                                            {"model_load_ms", false},
                                                            {"wav_load_ms", false},
                                                            {"infer_ms", false}}};
enum class ShortTranscriptField { Text, DurationSec, Engine, ModelLoadMs, WavLoadMs, InferMs };

constexpr std::array<FieldSpec, 2> kProgressFields{{{"chunks_done", true}, {"chunks_total", true}}};
enum class ProgressField { ChunksDone, ChunksTotal };

constexpr std::array<FieldSpec, 4> kTranscriptFields{
    {{"segments", true}, {"talk_time", true}, {"full_transcript", true}, {"total_duration_sec", true}}};
enum class TranscriptField { Segments, TalkTime, FullTranscript, TotalDurationSec };

// The label may be missing here and in the talk time table, but the records differ: a Segment then
// keeps an empty string, a TalkTime an empty optional.
constexpr std::array<FieldSpec, 5> kSegmentFields{
    {{"speaker_id", true}, {"label", false}, {"text", true}, {"start_sec", true}, {"end_sec", true}}};
enum class SegmentField { SpeakerId, Label, Text, StartSec, EndSec };

// The order counts twice for this table: it ties names to enumerators, and it is also the order of
// the values when a TalkTime arrives as a plain array.
constexpr std::array<FieldSpec, 4> kTalkTimeFields{
    {{"speaker_id", true}, {"label", false}, {"total_seconds", true}, {"percentage", true}}};
enum class TalkTimeField { SpeakerId, Label, TotalSeconds, Percentage };

// Reads a JSON array element by element with `read_element(element, record)`; the first
// failing element fails the whole list.
template <class Record, class ReadElement>
std::expected<std::vector<Record>, std::string> read_list(LineJson& value, ReadElement&& read_element) {
  // This check has to precede get_ref, which needs the value to hold the type asked for. An empty
  // array passes and gives an empty list.
  if (!value.is_array()) return std::unexpected(sidecar::invalid_type(value, "a sequence"));
  auto& elements = value.get_ref<LineJson::array_t&>();
  std::vector<Record> records;
  records.reserve(elements.size());
  for (auto& element : elements) {
    // The record is added first and filled in place. When its element fails, the partly filled
    // record goes away with the whole local list, so a caller gets either every element or only
    // the error.
    if (Step step = read_element(element, records.emplace_back()); !step) return std::unexpected(std::move(step.error()));
  }
  return records;
}

Step read_segment(LineJson& element, Segment& segment) {
  // Unlike a TalkTime, a segment is accepted only as an object; an array of its values is refused
  // here.
  if (!element.is_object()) return std::unexpected(sidecar::invalid_type(element, "struct Segment"));
  return read_fields<SegmentField>(element.get_ref<LineObject&>(), kSegmentFields, [&](SegmentField field, LineJson& value) -> Step {
                                     switch (field) {
                                       case SegmentField::SpeakerId: return read_unsigned(value, segment.speaker_id);
                                       case SegmentField::Label: return read_text(value, segment.label);
                                       case SegmentField::Text: return read_text(value, segment.text);
                                       case SegmentField::StartSec: return read_f64(value, segment.start_sec);
                                       // The last field leaves the switch for the return below,
                                       // which gives the lambda a return on every path without a
                                       // default case. A compiler that checks enum switches can
                                       // then still point out a missing enumerator. The other
                                       // field switches are built the same way.
                                       case SegmentField::EndSec: break;
                                     }
                                     return read_f64(value, segment.end_sec);
                                   });
}

std::expected<std::vector<Segment>, std::string> read_segment_list(LineJson& value) {
  return read_list<Segment>(value, read_segment);
}

// Shared by both forms of a TalkTime, so a value is read into the same member by the same reader
// whether it was found by name or by position.
Step read_talk_time_value(TalkTimeField field, LineJson& value, TalkTime& record) {
  switch (field) {
    case TalkTimeField::SpeakerId: return read_unsigned(value, record.speaker_id);
    case TalkTimeField::Label: return read_optional_text(value, record.label);
    case TalkTimeField::TotalSeconds: return read_f64(value, record.total_seconds);
    case TalkTimeField::Percentage: break;
  }
  return read_f64(value, record.percentage);
}

// A TalkTime as an object of named members or as an array of its four values in field order.
Step read_talk_time(LineJson& element, TalkTime& record) {
  if (element.is_object()) {
    return read_fields<TalkTimeField>(element.get_ref<LineObject&>(), kTalkTimeFields, [&](TalkTimeField field, LineJson& value) {
                                        return read_talk_time_value(field, value, record);
                                      });
  }
  if (!element.is_array()) return std::unexpected(sidecar::invalid_type(element, "struct TalkTime"));
  auto& values = element.get_ref<LineJson::array_t&>();
  // In the array form position is the only key, so all four values must be present, even the label
  // that an object may leave out. Three values fail here and five fail at the next check, both
  // before the record is touched.
  if (values.size() < kTalkTimeFields.size()) {
    return std::unexpected(value_read::invalid_length(values.size(), "struct TalkTime with 4 elements"));
  }
  if (values.size() > kTalkTimeFields.size()) {
    return std::unexpected(value_read::invalid_length(values.size(), "fewer elements in array"));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The index serves as the field: [1, "A", 30.0, 25.0] gives speaker_id 1, label "A",
    // total_seconds 30 and percentage 25. Reordering TalkTimeField would silently put values into
    // the wrong members.
    if (Step step = read_talk_time_value(static_cast<TalkTimeField>(i), values[i], record); !step) return step;
  }
  return {};
}

std::expected<std::vector<TalkTime>, std::string> parse_talk_time(LineJson& value) {
  return read_list<TalkTime>(value, read_talk_time);
}

// Turns the result of a list reader into the Step that a field matcher returns. On failure the
// error is passed on and `out` stays as it was.
template <class List>
Step take_list(std::expected<List, std::string> read, List& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// The matcher fills the local transcript by reference, so the record is moved out only after
// read_fields has returned. A failure inside either list comes back as the failed step of its
// field and fails the whole reply.
std::expected<Response, std::string> read_transcript(LineObject& members) {
  Transcript transcript;
  Step step = read_fields<TranscriptField>(
      members, kTranscriptFields, [&](TranscriptField field, LineJson& value) -> Step {
        switch (field) {
          case TranscriptField::Segments: return take_list(read_segment_list(value), transcript.segments);
          case TranscriptField::TalkTime: return take_list(parse_talk_time(value), transcript.talk_time);
          case TranscriptField::FullTranscript: return read_text(value, transcript.full_transcript);
          case TranscriptField::TotalDurationSec: break;
        }
        return read_f64(value, transcript.total_duration_sec);
      });
  return decoded_or_fault<Response>(std::move(step), std::move(transcript));
}

std::expected<Response, std::string> read_short_transcript(LineObject& members) {
  ShortTranscript reply;
  Step step = read_fields<ShortTranscriptField>(
      members, kShortTranscriptFields, [&](ShortTranscriptField field, LineJson& value) -> Step {
        switch (field) {
          case ShortTranscriptField::Text: return read_text(value, reply.text);
          case ShortTranscriptField::DurationSec: return read_f64(value, reply.duration_sec);
          case ShortTranscriptField::Engine: return read_text(value, reply.engine);
          case ShortTranscriptField::ModelLoadMs: return read_optional_unsigned(value, reply.model_load_ms);
          case ShortTranscriptField::WavLoadMs: return read_optional_unsigned(value, reply.wav_load_ms);
          case ShortTranscriptField::InferMs: break;
        }
        return read_optional_unsigned(value, reply.infer_ms);
      });
  return decoded_or_fault<Response>(std::move(step), std::move(reply));
}

// `tag` must be an index into kResponseTags. The switch has no guard for other numbers: anything
// past the last tag would drop through and be read as a transcript.
std::expected<Response, std::string> read_reply(std::size_t tag, LineObject& members) {
  switch (static_cast<ResponseTag>(tag)) {
    case ResponseTag::Hello: {
      Hello hello;
      // The table has a single entry, so the matcher ignores which field it is given.
      Step step = read_fields<HelloField>(members, kHelloFields, [&](HelloField, LineJson& v) {
        return read_unsigned(v, hello.protocol_version);
      });
      return decoded_or_fault<Response>(std::move(step), hello);
    }
    // Pong and Ok carry no data, so their other members are neither read nor checked here.
    case ResponseTag::Pong: return Pong{};
    case ResponseTag::Ok: return Ok{};
    case ResponseTag::Error: {
      Error error;
      Step step = sidecar::read_error_fields(members, error.message);
      return decoded_or_fault<Response>(std::move(step), std::move(error));
    }
    case ResponseTag::PreloadReady: {
      PreloadReady reply;
      Step step = read_fields<PreloadReadyField>(members, kPreloadReadyFields, [&](PreloadReadyField field, LineJson& value) -> Step {
                                                   switch (field) {
                                                     case PreloadReadyField::ModelSize:
                                                       return read_text(value, reply.model_size);
                                                     case PreloadReadyField::LoadTimeMs:
                                                       return read_unsigned(value, reply.load_time_ms);
                                                     case PreloadReadyField::Engine: break;
                                                   }
                                                   return read_text(value, reply.engine);
                                                 });
      return decoded_or_fault<Response>(std::move(step), std::move(reply));
    }
    case ResponseTag::ShortTranscript: return read_short_transcript(members);
    case ResponseTag::Progress: {
      Progress progress;
      // With only two fields, whatever is not ChunksDone is taken as ChunksTotal; a third field
      // would need a switch.
      Step step = read_fields<ProgressField>(members, kProgressFields, [&](ProgressField field, LineJson& value) {
                                               return field == ProgressField::ChunksDone
                                                          ? read_unsigned(value, progress.chunks_done)
                                                          : read_unsigned(value, progress.chunks_total);
                                             });
      return decoded_or_fault<Response>(std::move(step), progress);
    }
    case ResponseTag::Transcript: break;
  }
  return read_transcript(members);
}

}  // namespace

// The exchange loops in voice_sidecar.cpp skip a line that fails here and go on waiting, so an
// unreadable reply shows up there as a timeout unless a readable answer follows.
std::expected<Response, std::string> read_voice_response(std::string_view line) {
  return sidecar::decode_tagged_line(line, kResponseTags, read_reply);
}

}  // namespace palisor::voice
