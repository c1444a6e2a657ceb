// Pattern: one compiled PCRE2 regular expression with Unicode semantics (UTF and UCP: `\d` any
// decimal digit, `\b` a Unicode word boundary, `(?i)` Unicode case folding; `\u{hhhh}` names a
// code point). Every match runs under a fixed match limit, so no pattern can run away on hostile
// text; a match that reaches it answers a PatternFailure instead of a result.
//
// A Pattern is compiled once (keep it in a function-local static) and is then read-only: any
// number of threads may match with it at once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace palisor::prompts {

// Why a match gave no answer: the match limit was reached, or PCRE2 refused the text (for
// example ill-formed UTF-8). `text` is PCRE2's own message ("match limit exceeded", …).
struct PatternFailure {
  int code = 0;
  std::string text;
  bool operator==(const PatternFailure&) const = default;
};

template <class T>
using Checked = std::expected<T, PatternFailure>;

// One match: byte offsets into the subject of the whole match and of each capture group.
struct PatternMatch {
  static constexpr std::size_t unset = static_cast<std::size_t>(-1);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [1..n]; {unset, unset} when not taking part

  // The text of capture group n (0 is the whole match); empty when the group took no part.
  std::string_view group(std::string_view subject, std::size_t n) const;
};

class Pattern {
 public:
  // The number of backtracking steps one match may take.
  static constexpr unsigned match_limit = 10'000'000;

  // Compiles `source` verbatim. A source that does not compile is a programming fault
  // (std::logic_error naming the pattern and the offset).
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The pattern text as it was compiled.
  std::string_view source() const { return source_; }

  // The leftmost match that starts at or after byte `from` (a code point boundary), or none.
  Checked<std::optional<PatternMatch>> find(std::string_view text, std::size_t from = 0) const;

  // Whether the pattern matches anywhere in the text.
  Checked<bool> is_match(std::string_view text) const;

  // Every match, leftmost first and not overlapping (an empty match moves on by one character).
  Checked<std::vector<PatternMatch>> find_all(std::string_view text) const;

  // The text with every match (as find_all) replaced by what `replacement` answers for it.
  Checked<std::string> replace_all(std::string_view text,
                                   const std::function<std::string(const PatternMatch&)>& replacement) const;

  // The same with a template in which "$1", "$2" … stand for the text of capture groups (empty
  // when a group took no part); every other character is literal.
  Checked<std::string> replace_all(std::string_view text, std::string_view replacement_template) const;

 private:
  std::string source_;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;  // holds the match limit; read-only once built
};

}  // namespace palisor::prompts
