// Each rewrite is one pattern replaced everywhere with a literal lower-case template.
#include "prompts/wording.hpp"

#include "prompts/quoted_passages.hpp"
#include "prompts/unicode_text.hpp"
#include "prompts/validation_patterns.hpp"

#include <array>
#include <utility>

namespace palisor::prompts {

// Works on the text after strip_quotations, and the match positions refer to that stripped text,
// so the groups must be read from it and not from `text`.
Checked<std::string> expand_colloquialisms(std::string_view text) {
  const std::string stripped = strip_quotations(text);
  return patterns::colloquial().replace_all(stripped, [&](const PatternMatch& match) -> std::string {
    const std::string word = lower_case(match.group(stripped, 0));
    if (word == "gotta") return "got to";
    if (word == "wanna") return "want to";
    if (word == "gonna") return "going to";
    // Stands for "hafta", the one word of the pattern not tested above. A word added to the
    // pattern needs its own test, or it would become "have to".
    return "have to";
  });
}

// Returns no text when nothing changed, so the caller can tell that case from a rewrite. Group 1
// carries its own space: "confirms a pattern" becomes "is consistent with a pattern".
Checked<std::optional<std::string>> hedge_certainty_language(std::string_view text) {
  using Rule = std::pair<const Pattern& (*)(), std::string_view>;
  static const std::array<Rule, 9> rules{{
      {patterns::demonstrates_conclusively, "demonstrates"},
      {patterns::definitively_shows, "suggests"},
      {patterns::establishes_that, "indicates that"},
      {patterns::confirms, "is consistent with $1$2"},
      {patterns::confirmed, "was consistent with $1$2"},
      {patterns::diagnoses, "indicates patterns consistent with"},
      {patterns::diagnosed, "identified patterns consistent with"},
      {patterns::proves, "suggests"},
      {patterns::proven, "suggested"},
  }};
  const std::vector<bool> quoted = quoted_bytes(text);
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t start = 0;
  // Cuts the text into runs that are wholly quoted or wholly unquoted. Quoted runs are copied
  // untouched, and no pattern can match across a quotation boundary.
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && quoted[end] == quoted[start]) ++end;
    const std::string_view run = text.substr(start, end - start);
    if (quoted[start]) {
      out.append(run);
    } else {
      std::string current(run);
      // Each rule works on the output of the rules before it, so their order matters.
      for (const auto& [pattern, replacement] : rules) {
        auto next = pattern().replace_all(current, replacement);
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next != current) {
          changed = true;
          current = std::move(*next);
        }
      }
      out.append(current);
    }
    start = end;
  }
  if (!changed) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

// Kind "causal" covers purpose wording too; an unknown kind is never flagged.
Checked<bool> has_flagged_language(std::string_view kind, std::string_view text) {
  if (kind == "emotional") return patterns::emotional().is_match(text);
  if (kind == "function") return patterns::function_label().is_match(text);
  if (kind == "causal") {
    auto causal = patterns::causal().is_match(text);
    // A failure or a hit is returned at once; the purpose pattern runs only after a completed
    // miss.
    if (!causal || *causal) return causal;
    return patterns::purpose().is_match(text);
  }
  return false;
}

}  // namespace palisor::prompts
