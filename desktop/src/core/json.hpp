// JSON values of the program: strict parsing with a nesting limit and compact writing.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

// Objects keep their members in byte order of their names; a repeated member keeps its last value.
using Json = nlohmann::json;
// Objects keep the order in which members were added: for records written "in this order".
using OrderedJson = nlohmann::ordered_json;

struct JsonParseOptions {
  int max_depth = 127;             // arrays/objects nested deeper than this are refused
  bool refuse_duplicates = false;  // a member named twice in one object is refused
  // Only these names are refused when repeated, and only in the top-level object: for readers
  // that skip every other member.
  std::vector<std::string_view> refuse_duplicates_of = {};
};

// Parses exactly one JSON value (only white space may follow it).
// The error text says what was wrong and where; it never quotes the input.
std::expected<Json, std::string> parse_json(std::string_view text, JsonParseOptions options = {});

// Compact JSON text: no spaces, floats in shortest round-trip form, UTF-8 passed through.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);

}  // namespace palisor
