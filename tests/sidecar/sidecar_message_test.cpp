// Decoding the inference program's output lines: each line to its message, or to the exact text
// of its first fault; and damaged copies of every line answer a message or a text.
#include "sidecar/sidecar_message.hpp"

#include "line_mutations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palisor::sidecar {
namespace {

// Each row serves twice: one test compares its outcome exactly, the other uses its line only as
// the source of damaged copies. A set message selects the success check and an empty one the
// failure check, so a row states one outcome and a new one belongs in the table through ok() or
// fails().
struct Case {
  std::string line;
  std::optional<SidecarMessage> message;  // set: the line decodes to it
  std::string error;                      // otherwise: the exact text
};

// The empty error is never compared, because a set message sends the row down the success branch.
Case ok(std::string line, SidecarMessage message) { return {std::move(line), std::move(message), ""}; }
// The text is compared whole, so quotes, backquotes and the position suffix all count. Columns
// start at 1 and name where the token begins: in {"type":5} the brace is column 1, the name fills
// 2 to 7, the colon is 8 and the 5 stands at column 9.
Case fails(std::string line, std::string error) { return {std::move(line), std::nullopt, std::move(error)}; }

// A "pong" whose skipped member nests arrays so that the line has `levels` levels in all.
std::string nested_pong(int levels) {
  // The object itself is one level, so levels - 1 arrays go inside: nested_pong(3) gives
  // {"type":"pong","x":[[]]}. The text before the first bracket is 19 characters long, so with 128
  // levels the 127 opening brackets fill columns 20 to 146, and the last of them is the one over
  // the limit, hence column 146 in the failing row. Pass at least 2, since with 1 no value would
  // follow "x".
  return R"({"type":"pong","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The names stand in the order in which the decoder lists them, and the rows for an unknown tag
// append this text and then the position. A tag added, renamed or moved in the decoder's list has
// to change here as well.
const std::string kTags =
    "expected one of `hello`, `pong`, `cpu_fallback`, `goodbye`, `response`, `token`, `progress`, `done`, `error`";

// Both tests walk these rows. Limits are held from both sides: tokens 4294967295 decodes and
// 4294967296 is refused, protocol version 255 decodes and 256 is refused, 127 levels pass and 128
// do not. When a limit moves, both of its rows have to move.
const std::vector<Case>& cases() {
  // Built on the first call, which comes from a running test, so kTags is already initialised when
  // the rows join it to their texts. Later calls return the same table.
  static const std::vector<Case> table = {
      // Variants without fields ignore every member.
      ok(R"({"type":"pong","id":7})", Pong{}),
      ok(R"({"type":"cpu_fallback"})", CpuFallback{}),
      ok(R"({"reason":"exit","type":"goodbye"})", Goodbye{}),
      // Members before the tag count; unknown members are skipped whatever their value, repeated too.
      ok(R"({"text":"Hi","type":"token"})", Token{"Hi"}),
      ok(R"({"type":"token","text":"a","extra":[1,{"b":null}]})", Token{"a"}),
      ok(R"({"extra":1,"type":"token","extra":{"x":[]},"text":"a","extra":"z"})", Token{"a"}),
      // Names and texts are compared and kept after unescaping.
      ok(R"({"typ\u0065":"tok\u0065n","te\u0078t":"caf\u00e9 \"q\"\n"})", Token{"caf\xc3\xa9 \"q\"\n"}),
      ok(R"({"type":"done","text":"a"})", Done{"a"}),
      ok(R"({"type":"error","message":"out of memory"})", Error{"out of memory"}),
      ok(R"({"type":"response","text":"x"})", Response{"x", std::nullopt}),
      ok(R"({"type":"response","text":"x","error":null})", Response{"x", std::nullopt}),
      ok(R"({"type":"response","error":"cancelled","text":""})", Response{"", "cancelled"}),
      ok(R"({"type":"progress","phase":"prefill","tokens":12,"elapsed_ms":340})",
         Progress{ProgressPhase::Prefill, 12, 340}),
      ok(R"({"type":"progress","phase":{"load":null},"tokens":1,"elapsed_ms":2})", Progress{ProgressPhase::Load, 1, 2}),
      ok(R"({"elapsed_ms":18446744073709551615,"tokens":4294967295,"phase":{"generate":{}},"type":"progress"})",
         Progress{ProgressPhase::Generate, 4294967295u, 18446744073709551615u}),
      ok(R"({"type":"hello","protocol_version":1})", Hello{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
      ok(R"({"type":"hello","protocol_version":255,"selected_backend":null,"device":null,"device_type":null,"gpu":null})",
         Hello{255, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
      ok(R"({"type":"hello","gpu":true,"device_type":"discrete","device":"GPU 0","selected_backend":"vulkan","protocol_version":0})",
         Hello{0, "vulkan", "GPU 0", "discrete", true}),
      // White space around the object; 127 levels of nesting inside a skipped member.
      ok(" \t{\"type\":\"done\",\"text\":\"a\"}  \r\n", Done{"a"}),
      ok(nested_pong(127), Pong{}),

      // Fields: no position suffix.
      fails(R"({"type":"token"})", "missing field `text`"),
      fails(R"({"type":"progress","tokens":1})", "missing field `phase`"),
      fails(R"({"type":"progress","phase":"load","elapsed_ms":1})", "missing field `tokens`"),
      fails(R"({"type":"hello","device":"x"})", "missing field `protocol_version`"),
      fails(R"({"type":"error","Message":"x"})", "missing field `message`"),
      fails(R"({"type":"token","text":"a","text":"b"})", "duplicate field `text`"),
      fails(R"({"type":"response","error":null,"text":"x","error":null})", "duplicate field `error`"),
      fails(R"({"type":"token","text":5})", "invalid type: integer `5`, expected a string"),
      fails(R"({"type":"response","text":"x","error":false})", "invalid type: boolean `false`, expected a string"),
      fails(R"({"type":"progress","phase":"prefill","tokens":4294967296,"elapsed_ms":340})",
            "invalid value: integer `4294967296`, expected u32"),
      fails(R"({"type":"progress","phase":"prefill","tokens":12.0,"elapsed_ms":340})",
            "invalid type: floating point `12.0`, expected u32"),
      fails(R"({"type":"progress","phase":"prefill","tokens":"12","elapsed_ms":340})",
            "invalid type: string \"12\", expected u32"),
      fails(R"({"type":"progress","phase":"prefill","tokens":1,"elapsed_ms":-1})",
            "invalid value: integer `-1`, expected u64"),
      fails(R"({"type":"progress","phase":"prefill","tokens":1,"elapsed_ms":1e3})",
            "invalid type: floating point `1000.0`, expected u64"),
      fails(R"({"type":"progress","phase":"warmup","tokens":1,"elapsed_ms":2})",
            "unknown variant `warmup`, expected one of `load`, `prefill`, `generate`"),
      fails(R"({"type":"progress","phase":"Load","tokens":1,"elapsed_ms":2})",
            "unknown variant `Load`, expected one of `load`, `prefill`, `generate`"),
      fails(R"({"type":"progress","phase":{"load":null,"prefill":null},"tokens":1,"elapsed_ms":2})",
            "invalid value: map with 2 members, expected a map with a single key"),
      fails(R"({"type":"progress","phase":{},"tokens":1,"elapsed_ms":2})",
            "invalid value: map with 0 members, expected a map with a single key"),
      fails(R"({"type":"progress","phase":{"load":{"x":1}},"tokens":1,"elapsed_ms":2})",
            "invalid type: map, expected null or an empty map"),
      fails(R"({"type":"progress","phase":{"warm":null},"tokens":1,"elapsed_ms":2})",
            "unknown variant `warm`, expected one of `load`, `prefill`, `generate`"),
      fails(R"({"type":"progress","phase":["load"],"tokens":1,"elapsed_ms":2})",
            "invalid type: sequence, expected enum ProgressPhase"),
      fails(R"({"type":"hello","protocol_version":256})", "invalid value: integer `256`, expected u8"),
      fails(R"({"type":"hello","protocol_version":1,"gpu":"yes"})", "invalid type: string \"yes\", expected a boolean"),
      // The first fault in member order is the one named.
      fails(R"({"type":"token","text":1,"text":"b"})", "invalid type: integer `1`, expected a string"),
      // A fault of the fields is named before text after the object.
      fails(R"({"type":"token"} x)", "missing field `text`"),

      // Envelope and JSON: with the position of the token at fault.
      fails(R"({"type":"Token","text":"a"})", "unknown variant `Token`, " + kTags + " at line 1 column 9"),
      fails(R"({"type":"token","type":"token","text":"a"})", "duplicate field `type` at line 1 column 17"),
      fails(R"({"text":"a"})", "missing field `type` at line 1 column 12"),
      fails(R"({"type":5,"text":"a"})", "invalid type: integer `5`, expected a string at line 1 column 9"),
      fails(R"({"type":null})", "invalid type: null, expected a string at line 1 column 9"),
      fails(R"({"type":{"token":null}})", "invalid type: map, expected a string at line 1 column 9"),
      fails(R"("token")", "invalid type: string \"token\", expected a map at line 1 column 1"),
      fails("  42", "invalid type: integer `42`, expected a map at line 1 column 3"),
      fails(R"(["token","a"])", "invalid type: sequence, expected a map at line 1 column 1"),
      fails(R"({"type":"done","text":"a"} {"type":"done","text":"b"})", "trailing characters at line 1 column 28"),
      fails(R"({"type":"done","text":"a"}   x)", "trailing characters at line 1 column 30"),
      // The tag is checked where it stands, before the rest of the line is read.
      fails(R"({"type":"nope","text":)", "unknown variant `nope`, " + kTags + " at line 1 column 9"),
      fails(nested_pong(128), "nesting deeper than 127 levels at line 1 column 146"),
      fails("", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"),
      fails(R"({"type":"pong")", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 15"),
      fails(R"({"type":"pong","x":tru})", "syntax error while parsing value - invalid literal at line 1 column 23"),
      fails("{\"type\":\"token\",\"text\":\"\xff\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 25"),
  };
  return table;
}

// Rows are independent of each other, and every message prints the input line, since that is the
// only thing that tells one row from another in a failure.
TEST(SidecarMessage, DecodesEachLineOrNamesItsFirstFault) {
  for (const Case& c : cases()) {
    const auto decoded = parse_sidecar_message(c.line);
    if (c.message) {
      // An assertion rather than an expectation, because the next line dereferences the result,
      // which is only allowed when it holds a value. The price is that the first row that does not
      // decode ends the test and the rows after it are not tried.
      ASSERT_TRUE(decoded.has_value()) << c.line << "\n" << decoded.error();
      // Compares the whole variant, so both the kind of message and its fields have to match. A
      // mismatch shows the line but not the two messages.
      EXPECT_TRUE(*decoded == *c.message) << c.line;
    } else {
      // error() may be read only when there is no value, so a line that decodes against
      // expectation has to end the test here.
      ASSERT_FALSE(decoded.has_value()) << c.line;
      EXPECT_EQ(decoded.error(), c.error) << c.line;
    }
  }
}

// Exact texts are not checked for damaged lines, only that the decoder returns and gives one of
// its two answers. Failing rows are damaged too, so lines with more than one fault are covered.
TEST(SidecarMessage, DamagedLinesAnswerAMessageOrAText) {
  for (const Case& c : cases()) {
    for (const std::string& line : testing::line_mutations(c.line)) {
      const auto decoded = parse_sidecar_message(line);
      // Damage can leave a line valid, for instance inside a skipped member, so a message is as
      // good an answer as a text. The order of the two conditions matters: error() is read only
      // when there is no value. An empty text counts as a failure, since it would tell the reader
      // of a log nothing.
      EXPECT_TRUE(decoded.has_value() || !decoded.error().empty()) << line;
    }
  }
}

}  // namespace
}  // namespace palisor::sidecar
