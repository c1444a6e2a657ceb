// JSON values of the program: strict parsing with a nesting limit and compact writing.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

// Objects keep their members in byte order of their names; a repeated member keeps its last value.
using Json = nlohmann::json;
// Objects keep the order in which members were added: for records written "in this order".
using OrderedJson = nlohmann::ordered_json;

// Nesting limit of the program's JSON readers: this many levels of arrays and objects are
// accepted, one more is refused.
inline constexpr int kJsonMaxDepth = 127;

struct JsonParseOptions {
  int max_depth = kJsonMaxDepth;   // arrays/objects nested deeper than this are refused
  bool refuse_duplicates = false;  // a member named twice in one object is refused
  // Only these names are refused when repeated, and only in the top-level object: for readers
  // that skip every other member.
  std::vector<std::string_view> refuse_duplicates_of = {};
};

// Parses exactly one JSON value (only white space may follow it).
// The error text says what was wrong and where; it never quotes the input.
std::expected<Json, std::string> parse_json(std::string_view text, JsonParseOptions options = {});

// Locating a fault in a JSON text, for readers that walk the text with a SAX handler of their own.
// "line L, column C" of a byte offset (both counted from 1, columns in bytes).
std::string json_text_location(std::string_view text, std::size_t offset);
// Byte offset where the n-th token (counted from 1) of a well-formed start of `text` begins. The
// tokens are those a SAX parser reports one event for, in text order: strings (member names
// included), numbers, true, false, null and the four brackets. text.size() when there are fewer.
std::size_t json_token_offset(std::string_view text, std::size_t n);
// The parser's description of a syntax error, without the part that quotes the input.
std::string json_syntax_reason(const nlohmann::detail::exception& ex);

// Compact JSON text: no spaces, floats in shortest round-trip form, UTF-8 passed through.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

}  // namespace palisor
