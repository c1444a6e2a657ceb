// normalize_for_match decodes entities in a fixed order (so "&amp;lt;" ends as "&lt;"), then maps
// single characters in one pass.
#include "prompts/claim_matching.hpp"

#include "prompts/unicode_text.hpp"
#include "prompts/validation_patterns.hpp"

#include <array>
#include <utility>

namespace palisor::prompts {
namespace {

// Copies the stretches between matches and never rescans what it inserted: "&amp;amp;" with
// "&amp;" to "&" gives "&amp;". `kept` is the first byte not yet copied. `from` must not be empty,
// or the search would find the same place forever.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, kept)) {
    out.append(text, kept, at - kept);
    out.append(to);
    kept = at + from.size();
  }
  out.append(text, kept);
  return out;
}

}  // namespace

std::string normalize_for_match(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> entities{{
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#34;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}}};
  std::string decoded(text);
  for (const auto& [from, to] : entities) decoded = replace_every(std::move(decoded), from, to);

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> characters{{
      {"\u2013", "-"}, {"\u2014", "-"}, {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "'"}, {"\u201D", "'"},
      {"\x1C", " "}, {"\x1D", " "}, {"\x1E", " "}, {"\x1F", " "}, {"|", " "}, {"\u2192", " "}}};
  std::string plain;
  plain.reserve(decoded.size());
  // Works on bytes but steps over a whole mapped sequence: the dash U+2013 is three bytes in UTF-8
  // and becomes one. Bytes that match no entry are copied singly, so other multi-byte characters
  // pass through intact.
  for (std::size_t i = 0; i < decoded.size();) {
    if (decoded[i] == '"') {
      plain.push_back('\'');
      ++i;
      continue;
    }
    bool mapped = false;
    for (const auto& [from, to] : characters) {
      if (std::string_view(decoded).substr(i, from.size()) == from) {
        plain.append(to);
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) plain.push_back(decoded[i++]);
  }
  // Collapsing comes last because the mapping above can leave runs of spaces: "A | B" becomes
  // three spaces between the letters, then "a b".
  return collapse_white_space(lower_case(plain));
}

Checked<std::optional<std::string>> rewrite_overgeneralization(const ai_inputs::Claim& claim) {
  // A claim with no index list is left alone, while an empty list counts as zero notes and goes on
  // to the pattern. Entries are counted, not distinct notes, so 4, 4, 4 already passes as three.
  if (!claim.note_indices || claim.note_indices->size() >= 3) return std::optional<std::string>{};
  auto found = patterns::overgeneralization().is_match(claim.claim);
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty optional means the wording stands, which keeps it apart from a pattern failure.
  if (!*found) return std::optional<std::string>{};
  auto rewritten = patterns::overgeneralization().replace_all(claim.claim, "in one observed instance");
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  return std::optional<std::string>(std::move(*rewritten));
}

}  // namespace palisor::prompts
