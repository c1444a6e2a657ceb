// PCRE2 with UTF, UCP and the alternative `\u{…}` escape; each match under one match context
// that carries the match limit. Match data is made per call, so calls share nothing writable.
#include "prompts/pattern.hpp"

// This must stand before the include: it makes the plain pcre2_ names mean the 8-bit library,
// whose structs the header declares with the suffix _8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace palisor::prompts {
namespace {

// Gives PCRE2's own wording for a code. A negative length means it had no complete message to
// give, so the bare number is reported instead.
std::string error_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The highest bound is tested first: 0xE2 fails the first test and gives 3, while 0xC3 falls
  // through to 2.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Group n sits at index n - 1 because the whole match is kept apart in begin and end. `subject`
// must be the text that was matched, as the offsets mean nothing in another, and the view returned
// points into it. A number beyond the last group gives an empty view.
std::string_view PatternMatch::group(std::string_view subject, std::size_t n) const {
  if (n == 0) return subject.substr(begin, end - begin);
  if (n > groups.size() || groups[n - 1].first == unset) return {};
  return subject.substr(groups[n - 1].first, groups[n - 1].second - groups[n - 1].first);
}

// A constructor that throws gets no destructor call, so each failure path here has to free the
// handles made so far.
Pattern::Pattern(std::string_view source) : source_(source) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  if (compile == nullptr) throw std::bad_alloc();
  pcre2_set_compile_extra_options(compile, PCRE2_EXTRA_ALT_BSUX);
  int code = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX, &code, &offset, compile);
  // The context serves compilation alone and is freed before the result is checked, so success and
  // failure both release it.
  pcre2_compile_context_free(compile);
  if (code_ == nullptr) {
    throw std::logic_error(fmt::format("pattern {} does not compile at offset {}: {}", source, offset,
                                       error_message(code)));
  }
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) {
    pcre2_code_free(code_);
    throw std::bad_alloc();
  }
  // PCRE2 counts the limit afresh for each pcre2_match call, so in find_all one match does not use
  // up the budget of the next.
  pcre2_set_match_limit(context_, match_limit);
}

Pattern::~Pattern() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

namespace {

// Runs one match of `code` on `text` from `from` into `data`.
Checked<std::optional<PatternMatch>> match_once(const pcre2_code* code, const pcre2_match_context* context,
                                                pcre2_match_data* data, std::string_view text,
                                                std::size_t from, std::uint32_t options = 0) {
  // A start equal to the size is still tried, because a pattern may match the empty string at the
  // end.
  if (from > text.size()) return std::optional<PatternMatch>{};
  // The whole text is passed with a start offset, not a cut-off tail, so lookbehind and `\b` see
  // the characters before `from` and the offsets count from the start of the text.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, data,
                             const_cast<pcre2_match_context*>(context));
  // No match is a valid answer and is kept apart from the other negative codes, which become
  // failures.
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<PatternMatch>{};
  if (rc < 0) return std::unexpected(PatternFailure{rc, error_message(rc)});
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const std::uint32_t pairs = pcre2_get_ovector_count(data);
  PatternMatch match;
  match.begin = ovector[0];
  match.end = ovector[1];
  // Pair 0 is the whole match, so three pairs mean two groups.
  match.groups.reserve(pairs > 0 ? pairs - 1 : 0);
  for (std::uint32_t i = 1; i < pairs; ++i) {
    // Groups beyond the highest that took part are reported as unset by PCRE2 as well.
    if (ovector[2 * i] == PCRE2_UNSET) {
      match.groups.emplace_back(PatternMatch::unset, PatternMatch::unset);
    } else {
      match.groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    }
  }
  return std::optional<PatternMatch>(std::move(match));
}

// Sizing the data from the pattern gives it one offset pair for every capture group, so match_once
// can report them all.
MatchData make_match_data(const pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  return data;
}

}  // namespace

Checked<std::optional<PatternMatch>> Pattern::find(std::string_view text, std::size_t from) const {
  MatchData data = make_match_data(code_);
  return match_once(code_, context_, data.get(), text, from);
}

// A match that broke off stays a failure and is not turned into false.
Checked<bool> Pattern::is_match(std::string_view text) const {
  auto found = find(text);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

// Collects matches by restarting where the last one ended. For "a*" on "baa" it finds 0-0, moves
// on to 1, finds 1-3, then the empty 3-3, and the start of 4 ends the loop. A failure on the way
// discards the matches found so far.
Checked<std::vector<PatternMatch>> Pattern::find_all(std::string_view text) const {
  MatchData data = make_match_data(code_);
  std::vector<PatternMatch> all;
  std::size_t from = 0;
  // The first call checks the whole subject's UTF-8; later calls on the same subject skip it,
  // which keeps a text with many matches linear.
  std::uint32_t options = 0;
  while (from <= text.size()) {
    auto found = match_once(code_, context_, data.get(), text, from, options);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->has_value()) break;
    options = PCRE2_NO_UTF_CHECK;
    PatternMatch& match = **found;
    if (match.end == match.begin) {
      // The step covers a whole character, since a start inside a multi-byte one is not allowed
      // once the UTF-8 check is skipped. At the end of the text it goes one past the size, which
      // stops the loop.
      from = match.end < text.size() ? match.end + sequence_length(static_cast<unsigned char>(text[match.end]))
                                     : text.size() + 1;
    } else {
      from = match.end;
    }
    all.push_back(std::move(match));
  }
  return all;
}

Checked<std::string> Pattern::replace_all(std::string_view text,
                                          const std::function<std::string(const PatternMatch&)>& replacement) const {
  // The matches are complete before the first replacement is asked for, so a failure calls
  // `replacement` not once, and inserted text is not searched again.
  auto matches = find_all(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const PatternMatch& match : *matches) {
    out.append(text.substr(kept, match.begin - kept));
    out.append(replacement(match));
    kept = match.end;
  }
  // Without a match `kept` is still 0 and this copies the whole text.
  out.append(text.substr(kept));
  return out;
}

Checked<std::string> Pattern::replace_all(std::string_view text, std::string_view replacement_template) const {
  return replace_all(text, [&](const PatternMatch& match) {
    std::string out;
    for (std::size_t i = 0; i < replacement_template.size(); ++i) {
      const char c = replacement_template[i];
      std::size_t digits = i + 1;
      // The run of digits is taken as long as it goes, so "$12" means group 12, not group 1
      // followed by "2".
      while (digits < replacement_template.size() && replacement_template[digits] >= '0' &&
             replacement_template[digits] <= '9') {
        ++digits;
      }
      // A "$" with no digit after it is literal, so "$$1" gives "$" and then group 1.
      if (c != '$' || digits == i + 1) {
        out.push_back(c);
        continue;
      }
      std::size_t group = 0;
      for (std::size_t d = i + 1; d < digits; ++d) group = group * 10 + static_cast<std::size_t>(replacement_template[d] - '0');
      out.append(match.group(text, group));
      // The loop's own step then lands on the first character after the number: for "$12x", i
      // becomes 2 and "x" at 3 comes next.
      i = digits - 1;
    }
    return out;
  });
}

}  // namespace palisor::prompts
