// Recorded text as it enters the tagged blocks of the prompts: XML escaping, the one-line
// cleaning of free text, and the student label. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompt_library {

// "&", "<", ">", the double quote and the apostrophe as "&amp;", "&lt;", "&gt;", "&quot;" and
// "&apos;" (an entity already in the text is escaped again); nothing else changes.
std::string escape_xml(std::string_view text);

// Free text for a one-line slot: U+001C..U+001F, "|" and "→" become spaces, "—" becomes "-", the
// words are joined with single spaces, then escape_xml. A blank text gives "".
std::string clean_prompt_text(std::string_view text);

// The quoted free text of an ABC side: like clean_prompt_text, except that a double quote becomes
// an apostrophe and the em dash stays.
std::string clean_quoted_text(std::string_view text);

// escape_xml of the name (not trimmed), followed by " ({pronouns})" when the pronouns, trimmed
// of the six ASCII spaces, are not empty (the pronouns escaped too).
std::string student_label(std::string_view name, const std::optional<std::string>& pronouns);

// The name the synthesis command gives student_label.
inline std::string escaped_student_label(std::string_view name, const std::optional<std::string>& pronouns) {
  return student_label(name, pronouns);
}

}  // namespace palisor::prompt_library
