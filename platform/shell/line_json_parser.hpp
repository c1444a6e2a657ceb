// The strict JSON reader of the headless shell's input lines: one RFC 8259 value, nothing but
// white space after it, arrays and objects nested at most a given number of levels, built straight
// into the JSON library's value type. Own code because the library's parser keeps every string
// token in buffers of its own (the decoded token and its raw bytes) and frees them unwiped, so a
// passphrase in a line would outlive the wipe of the line; here each string is decoded from the
// caller's text straight into the string of the value, whose reader takes and wipes it, and
// nothing else holds its characters. It reads a line as the shell's reader keeps it (compacted)
// too. Pure function, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace palisor::shell {

enum class LineJsonError {
  NotJson,  // anything RFC 8259 refuses, or a number beyond a double's range
  TooDeep,  // arrays and objects opened deeper than the limit, before any other fault
};

// How a text is written: as JSON, or as the headless shell's reader keeps an input line
// (line_compactor.hpp), JSON whose strings may also hold a backslash and a control character (that
// character) and `\0` (U+0000), the short forms of what JSON writes as `\u0001` and `\u0000`.
enum class LineText { Json, Compacted };

// Reads `text` into `value` (null before the call), with the library's own readings: an integer
// that fits is a signed (negative) or unsigned 64-bit integer, any other number a double; a
// repeated member keeps its last value; "\u0000" is a character like any other. The outermost
// array or object is level 1. After a refusal `value` holds what was read before the fault, every
// string of it wiped, for the caller to free where it likes (a large tree takes a while).
std::expected<void, LineJsonError> parse_line_json(std::string_view text, int max_depth, nlohmann::json& value,
                                                   LineText form = LineText::Json);

// Wipes every string value of a tree about to be dropped (its whole buffer); member names stay
// (the library keeps them constant), as they are names the program chose, not what a user typed.
void wipe_json_strings(nlohmann::json& value);

}  // namespace palisor::shell
