// Quoted passages of a text: from a left to a right double quotation mark (U+201C … U+201D), and
// pairs of straight double quotes outside those, never across a line ("\n"). Claims and prose
// are judged on their own words, so the checks look past what they quote.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {

// The text with its quoted passages (marks included) removed, line by line; every line, the last
// included, ends in "\n" in the result.
std::string strip_quotations(std::string_view text);

// For each byte of the text: whether it lies inside a quoted passage (marks included).
std::vector<bool> quoted_bytes(std::string_view text);

}  // namespace palisor::prompts
