/*
 * Makes recorded text fit for the tagged prompt blocks. Both cleaners run the same steps in a
 * fixed order: map_separators swaps the separator characters, join_words settles the spacing, and
 * escape_xml comes last. That order matters, because a double quote already turned into &quot;
 * would no longer be found by the quote mapping. student_label only trims the pronouns and
 * escapes, so separators inside a name stay.
 */
#include "prompt_library/escaping.hpp"

#include "prompt_library/words.hpp"

namespace palisor::prompt_library {
namespace {

constexpr std::string_view kRightArrow = "\u2192";
constexpr std::string_view kEmDash = "\u2014";

// Replaces the separator characters of a one-line slot byte-wise (UTF-8 sequences never overlap).
std::string map_separators(std::string_view text, bool em_dash_to_hyphen, bool quote_to_apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const char c = text[i];
    if (rest.starts_with(kRightArrow)) {
      out += ' ';
      i += kRightArrow.size();
    } else if (em_dash_to_hyphen && rest.starts_with(kEmDash)) {
      out += '-';
      i += kEmDash.size();
    } else {
      // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this range test cannot hit one,
      // whether char is signed or unsigned.
      if ((c >= '\x1c' && c <= '\x1f') || c == '|') {
        out += ' ';
      } else if (quote_to_apostrophe && c == '"') {
        out += '\'';
      } else {
        out += c;
      }
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string clean_prompt_text(std::string_view text) {
  return escape_xml(join_words(map_separators(text, /*em_dash_to_hyphen=*/true, /*quote_to_apostrophe=*/false)));
}

// The text say "hi" is mapped to say 'hi' and leaves as say &apos;hi&apos;.
std::string clean_quoted_text(std::string_view text) {
  return escape_xml(join_words(map_separators(text, /*em_dash_to_hyphen=*/false, /*quote_to_apostrophe=*/true)));
}

std::string student_label(std::string_view name, const std::optional<std::string>& pronouns) {
  std::string label = escape_xml(name);
  if (pronouns) {
    const std::string_view trimmed = trim_ascii_space(*pronouns);
    if (!trimmed.empty()) label += " (" + escape_xml(trimmed) + ")";
  }
  return label;
}

}  // namespace palisor::prompt_library
