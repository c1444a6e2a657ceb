// The voice program's protocol: each request's exact line, read back equal by the program's JSON
// reader; each reply line to its reply or to the exact text of its first fault; and damaged
// copies of every reply line answer a reply or a text.
#include "voice/voice_request.hpp"
#include "voice/voice_response.hpp"

#include "core/json.hpp"
#include "line_mutations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palisor::voice {
namespace {

// Whole strings are compared, so the order of the members and the lack of spaces are part of the
// protocol here. An absent `sortformer_path` leaves its member out altogether; it is not written
// as null.
TEST(VoiceRequestLine, EachKindHasItsExactLine) {
  const struct {
    VoiceRequest request;
    // Without a line feed: the serializer returns only the JSON text.
    std::string line;
  } cases[] = {
      {Ping{}, R"({"type":"ping"})"},
      {Shutdown{}, R"({"type":"shutdown"})"},
      {Preload{"C:\\m", "base"}, R"({"type":"preload","model_dir":"C:\\m","model_size":"base"})"},
      {TranscribeShort{"a.wav", "m", "small.en"},
       R"({"type":"transcribe_short","audio_path":"a.wav","model_dir":"m","model_size":"small.en"})"},
      {Transcribe{"a.wav", "m", std::nullopt}, R"({"type":"transcribe","audio_path":"a.wav","model_dir":"m"})"},
      {Transcribe{"a.wav", "m", "s.nemo"},
       R"({"type":"transcribe","audio_path":"a.wav","model_dir":"m","sortformer_path":"s.nemo"})"},
      // A Windows-style path has its backslashes doubled; control characters are escaped, the
      // short forms where JSON has them; other characters, non-ASCII included, pass as UTF-8.
      {Preload{"C:\\Users\\Ana\\models", "base"},
       R"({"type":"preload","model_dir":"C:\\Users\\Ana\\models","model_size":"base"})"},
      {Preload{std::string("\"q\"\b\f\n\r\t\x01\x1f\x7f") + std::string(1, '\0'), "M\xc3\xbcller \xe9\x9f\xb3"},
       "{\"type\":\"preload\",\"model_dir\":\"\\\"q\\\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\","
       "\"model_size\":\"M\xc3\xbcller \xe9\x9f\xb3\"}"},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(serialize_voice_request(c.request), c.line);
}

TEST(VoiceRequestLine, ReadsBackEqualToTheRequest) {
  // The values are chosen to break a careless escaper: a backslash directly before a quote, a line
  // feed inside the path, and a control character right after a two-byte UTF-8 character.
  const TranscribeShort request{"C:\\rec\\\"take 1\"\n.wav", "/models/\xc3\xa9\x01", "small.en"};
  const auto parsed = parse_json(serialize_voice_request(request));
  // Must be an ASSERT: the next check dereferences `parsed`, which is undefined when it holds an
  // error.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The whole object is compared, so an extra member fails as well as a wrong one. The parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*parsed, (Json{{"type", "transcribe_short"},
                           {"audio_path", request.audio_path},
                           {"model_dir", request.model_dir},
                           {"model_size", request.model_size}}));
  // The path above holds a real line feed, so this fails if it is ever written raw. A raw one
  // would cut the request in two for a reader that takes line by line.
  EXPECT_EQ(serialize_voice_request(request).find('\n'), std::string::npos);  // one line
}

// One row of the table. Whether `reply` is set decides which outcome is expected; `error` is
// compared only when it is not, so build rows with ok() and fails() to keep the two consistent.
struct Case {
  std::string line;
  std::optional<Response> reply;  // set: the line decodes to it
  std::string error;              // otherwise: the exact text
};

Case ok(std::string line, Response reply) { return {std::move(line), std::move(reply), ""}; }
Case fails(std::string line, std::string error) { return {std::move(line), std::nullopt, std::move(error)}; }

// A transcript line around the given "segments" and "talk_time" members.
std::string transcript_line(const std::string& lists) {
  // The text goes in verbatim between two commas, so it must be non-empty and bring no outer comma
  // of its own. That lets a row reorder, omit or misshape the lists. The "hi" and 1.5 here are
  // repeated in transcript_of(); change them together.
  return R"({"type":"transcript",)" + lists + R"(,"full_transcript":"hi","total_duration_sec":1.5})";
}
// Has no label, and gives `start_sec` as an integer, which must still decode to the floating-point
// 0.0.
const std::string kSegment = R"({"speaker_id":0,"text":"hi","start_sec":0,"end_sec":1.5})";
const std::string kTalkTime = R"({"speaker_id":1,"label":null,"total_seconds":12.5,"percentage":40})";

Transcript transcript_of(std::vector<Segment> segments, std::vector<TalkTime> talk_time) {
  return Transcript{std::move(segments), std::move(talk_time), "hi", 1.5};
}

// The names stand in the order the error text lists them, so a new reply kind changes this string
// too.
const std::string kTags =
    "expected one of `hello`, `pong`, `ok`, `error`, `preload_ready`, `short_transcript`, `progress`, `transcript`";

// Shared by both tests below, so a row added here is also tried in damaged forms. Numbers are held
// to their type's range: 18446744073709551615 is the largest u64 and passes, 256 is one past a u8
// and fails. A whole number is accepted for an f64, but `812.0` is refused for a u64. A repeated
// member is a fault even if its first value was null.
const std::vector<Case>& cases() {
  // Faults in the line's syntax or its `type` end with a position; faults in a reply's other
  // members don't. Columns count from 1: in `{"type":"pong"} x` the object fills 15 columns and
  // the space is the 16th, so the stray `x` is at 17. At the end of input the column is one past
  // the last character, so three spaces give 4.
  static const std::vector<Case> table = {
      ok(R"({"type":"pong"})", Pong{}),
      ok(R"({"type":"ok","extra":1})", Ok{}),
      ok("{\"type\":\"pong\"}\r", Pong{}),
      ok("{\"type\":\"pong\"}   ", Pong{}),
      ok(R"({"message":"model missing","type":"error"})", Error{"model missing"}),
      ok(R"({"type":"hello","protocol_version":3})", Hello{3}),
      ok(R"({"version":9,"type":"hello","protocol_version":3,"engine":{"a":[]}})", Hello{3}),
      ok(R"({"type":"preload_ready","model_size":"base","load_time_ms":812})", PreloadReady{"base", 812, ""}),
      ok(R"({"type":"preload_ready","engine":"whisper","load_time_ms":0,"model_size":"small.en"})",
         PreloadReady{"small.en", 0, "whisper"}),
      ok(R"({"type":"short_transcript","text":"hi","duration_sec":2})",
         ShortTranscript{"hi", 2.0, "", std::nullopt, std::nullopt, std::nullopt}),
      ok(R"({"type":"short_transcript","text":"hi","duration_sec":2,"infer_ms":null})",
         ShortTranscript{"hi", 2.0, "", std::nullopt, std::nullopt, std::nullopt}),
      ok(R"({"type":"short_transcript","text":"hi","duration_sec":2.25,"engine":"parakeet","model_load_ms":0,"wav_load_ms":3,"infer_ms":18446744073709551615})",
         ShortTranscript{"hi", 2.25, "parakeet", 0, 3, 18446744073709551615u}),
      ok(R"({"type":"progress","chunks_done":3,"chunks_total":10})", Progress{3, 10}),
      // A missing Segment label is the empty text; a missing or null TalkTime label is absent.
      ok(transcript_line(R"("segments":[)" + kSegment + R"(],"talk_time":[)" + kTalkTime + "]"),
         transcript_of({{0, "", "hi", 0.0, 1.5}}, {{1, std::nullopt, 12.5, 40.0}})),
      ok(transcript_line(
             R"("talk_time":[{"percentage":60,"total_seconds":3,"speaker_id":0,"label":"Teacher","x":[1]},{"speaker_id":1,"total_seconds":2,"percentage":40}],"segments":[{"end_sec":2,"start_sec":1,"text":"yes","label":"Teacher","speaker_id":7,"speaker_id2":"x"}])"),
         transcript_of({{7, "Teacher", "yes", 1.0, 2.0}}, {{0, "Teacher", 3.0, 60.0}, {1, std::nullopt, 2.0, 40.0}})),
      ok(transcript_line(R"("segments":[],"talk_time":[[2,null,12.5,40],[3,"B",1,2]])"),
         transcript_of({}, {{2, std::nullopt, 12.5, 40.0}, {3, "B", 1.0, 2.0}})),

      fails(R"({"type":"preload_ready","model_size":"base","load_time_ms":812.0})",
            "invalid type: floating point `812.0`, expected u64"),
      fails(R"({"type":"preload_ready","load_time_ms":812})", "missing field `model_size`"),
      fails(R"({"type":"preload_ready"})", "missing field `model_size`"),
      fails(R"({"type":"preload_ready","model_size":"base","load_time_ms":1,"engine":null})",
            "invalid type: null, expected a string"),
      fails(R"({"type":"short_transcript","text":"hi","duration_sec":2,"infer_ms":-1})",
            "invalid value: integer `-1`, expected u64"),
      fails(R"({"type":"short_transcript","text":"hi","duration_sec":"2"})", "invalid type: string \"2\", expected f64"),
      fails(R"({"type":"short_transcript","text":"hi","duration_sec":2,"infer_ms":null,"infer_ms":3})",
            "duplicate field `infer_ms`"),
      fails(R"({"type":"progress"})", "missing field `chunks_done`"),
      fails(R"({"type":"error"})", "missing field `message`"),
      fails(R"({"type":"hello","protocol_version":256})", "invalid value: integer `256`, expected u8"),
      fails(R"({"type":"hello","protocol_version":-1})", "invalid value: integer `-1`, expected u8"),
      fails(R"({"type":"hello","Protocol_Version":3})", "missing field `protocol_version`"),
      // Lists: read whole or the reply fails; objects only for segments.
      fails(transcript_line(R"("segments":[)" + kSegment + R"(,{"speaker_id":0,"label":null,"text":"a","start_sec":0,"end_sec":1}],"talk_time":[])"),
            "invalid type: null, expected a string"),
      fails(transcript_line(R"("segments":{},"talk_time":[])"), "invalid type: map, expected a sequence"),
      fails(transcript_line(R"("segments":[)" + kSegment + "]"), "missing field `talk_time`"),
      fails(transcript_line(R"("segments":[[0,"A","hi",0,1]],"talk_time":[])"), "invalid type: sequence, expected struct Segment"),
      fails(transcript_line(R"("segments":[{"speaker_id":"0","text":"a","start_sec":0,"end_sec":1}],"talk_time":[])"),
            "invalid type: string \"0\", expected u64"),
      fails(transcript_line(R"("segments":[{"speaker_id":0,"text":"a","text":"b","start_sec":0,"end_sec":1}],"talk_time":[])"),
            "duplicate field `text`"),
      fails(transcript_line(R"("segments":[{"speaker_id":0,"text":"a","start_sec":0}],"talk_time":[])"), "missing field `end_sec`"),
      fails(transcript_line(R"("segments":[],"talk_time":[{"speaker_id":-1,"total_seconds":1,"percentage":2}])"),
            "invalid value: integer `-1`, expected u64"),
      fails(transcript_line(R"("segments":[],"talk_time":[{"speaker_id":1,"percentage":40}])"), "missing field `total_seconds`"),
      fails(transcript_line(R"("segments":[],"talk_time":[{"speaker_id":1,"label":"A","label":null,"total_seconds":1,"percentage":2}])"),
            "duplicate field `label`"),
      fails(transcript_line(R"("segments":[],"talk_time":[[2,"A",12.5]])"), "invalid length 3, expected struct TalkTime with 4 elements"),
      fails(transcript_line(R"("segments":[],"talk_time":[[2,"A",1,2,3]])"), "invalid length 5, expected fewer elements in array"),
      fails(transcript_line(R"("segments":[],"talk_time":[[2,5,1,2]])"), "invalid type: integer `5`, expected a string"),
      fails(transcript_line(R"("segments":[],"talk_time":["x"])"), "invalid type: string \"x\", expected struct TalkTime"),
      fails(transcript_line(R"("segments":[],"talk_time":null)"), "invalid type: null, expected a sequence"),

      fails(R"({"type":"Error","message":"x"})", "unknown variant `Error`, " + kTags + " at line 1 column 9"),
      fails(R"({"type":"pong","type":"ok"})", "duplicate field `type` at line 1 column 16"),
      fails(R"({"message":"x"})", "missing field `type` at line 1 column 15"),
      fails(R"([{"type":"pong"}])", "invalid type: sequence, expected a map at line 1 column 1"),
      fails(R"({"type":"pong"} x)", "trailing characters at line 1 column 17"),
      fails("", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"),
      fails("   ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 4"),
  };
  // The table is static, so the reference stays valid while the tests loop over it.
  return table;
}

TEST(VoiceResponseLine, DecodesEachLineOrNamesItsFirstFault) {
  for (const Case& c : cases()) {
    const auto decoded = read_voice_response(c.line);
    if (c.reply) {
      // Stops the whole test at the first line that wrongly fails, because the comparison below
      // reads the decoded value.
      ASSERT_TRUE(decoded.has_value()) << c.line << "\n" << decoded.error();
      EXPECT_TRUE(*decoded == *c.reply) << c.line;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.line;
      // The entire text is compared, position included, so rewording a message in the decoder
      // means changing its row.
      EXPECT_EQ(decoded.error(), c.error) << c.line;
    }
  }
}

// Damage can leave a line valid, as when one digit replaces another, so no particular outcome is
// expected. What must hold is that the decoder returns, and that a failure has a text; a crash or
// an escaping exception fails the test.
TEST(VoiceResponseLine, DamagedLinesAnswerAReplyOrAText) {
  for (const Case& c : cases()) {
    // Rows that already expect a fault are damaged too, the empty line among them.
    for (const std::string& line : palisor::testing::line_mutations(c.line)) {
      const auto decoded = read_voice_response(line);
      // The order matters: error() may be read only once has_value() is known to be false.
      EXPECT_TRUE(decoded.has_value() || !decoded.error().empty()) << line;
    }
  }
}

}  // namespace
}  // namespace palisor::voice
