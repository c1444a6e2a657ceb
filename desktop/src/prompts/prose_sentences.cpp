// One pass over the code points (ill-formed bytes read as U+FFFD and keep their place). Two
// states, cleared at every sentence start: a straight-quoted passage (each U+0022 toggles it) and
// a curly-quoted one (set by U+201C, cleared by U+201D).
#include "prompts/prose_sentences.hpp"

#include "prompts/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace palisor::prompts {
namespace {

constexpr char32_t kOpenCurly = 0x201C;
constexpr char32_t kCloseCurly = 0x201D;

struct CodePoint {
  char32_t value = 0;
  std::size_t next = 0;  // byte offset after it
};

CodePoint code_point_at(std::string_view text, std::size_t at) {
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

// The code point that ends right before `at` (at > 0).
char32_t code_point_before(std::string_view text, std::size_t at) {
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_PREV_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
  return static_cast<char32_t>(c);
}

bool is_terminator(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// What may follow a terminator inside the same end: more terminators, closing quotes, brackets.
bool is_closing(char32_t c) {
  return c == '!' || c == '\'' || c == ')' || c == '.' || c == '?' || c == '"' || c == kCloseCurly;
}

bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

struct QuoteState {
  bool quoted = false;
  bool curly = false;

  void read(char32_t c) {
    if (c == '"') quoted = !quoted;
    if (c == kOpenCurly) curly = true;
    if (c == kCloseCurly) curly = false;
  }
};

}  // namespace

std::vector<std::string_view> split_sentences(std::string_view prose) {
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  std::size_t at = 0;
  QuoteState state;
  while (at < prose.size()) {
    const CodePoint c = code_point_at(prose, at);
    if (!is_terminator(c.value)) {
      state.read(c.value);
      at = c.next;
      continue;
    }
    if (c.value == '.' && at > 0 && c.next < prose.size() && is_digit(code_point_before(prose, at)) &&
        is_digit(code_point_at(prose, c.next).value)) {
      at = c.next;
      continue;
    }
    // The closing run after the terminator, with the quotes in it read.
    QuoteState after = state;
    std::size_t run_end = c.next;
    while (run_end < prose.size()) {
      const CodePoint r = code_point_at(prose, run_end);
      if (!is_closing(r.value)) break;
      after.read(r.value);
      run_end = r.next;
    }
    const bool at_space = run_end == prose.size() || is_white_space(code_point_at(prose, run_end).value);
    if (after.quoted || after.curly || !at_space) {
      // Every terminator left in the run is itself a closing character and changes no state, so
      // its run ends at the same place with the same states and cannot end the sentence either:
      // reading resumes after the run, which keeps a long run of terminators linear.
      state = after;
      at = run_end;
      continue;
    }
    std::size_t next_start = run_end;
    while (next_start < prose.size()) {
      const CodePoint w = code_point_at(prose, next_start);
      if (!is_white_space(w.value)) break;
      next_start = w.next;
    }
    sentences.push_back(prose.substr(start, next_start - start));
    start = at = next_start;
    state = {};
  }
  if (start < prose.size()) sentences.push_back(prose.substr(start));
  return sentences;
}

}  // namespace palisor::prompts
