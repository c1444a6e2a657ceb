/*
 * Checks the lease for a portrait task and then builds that pass's messages. Extraction is handed
 * on to the prompt library, while synthesis is put together here. The number of findings steers
 * the synthesis: it sets the word range, the example and the guidance. Each finding passes through
 * drop_hypothesis_section on its way into the user message, so function hypotheses from the
 * earlier pass do not reach the portrait prompt by that route.
 */
#include "prompts/portrait_requests.hpp"

#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/escaping.hpp"
#include "prompt_library/portrait_pipeline/findings_extraction.hpp"
#include "prompts/builtin_texts.hpp"
#include "prompts/unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace palisor::prompts {

namespace pl = prompt_library;

namespace {

// The lease must be for `task` when an id is given; a pack it carries is not used.
std::optional<std::string> lease_refusal(ServingRequests& requests, const std::optional<std::string>& id,
                                         std::string_view task, const PackRegistry& registry) {
  // The result is turned round for the callers: a text means refused, nullopt means go on.
  auto checked = require_serving_task(requests, id, task, registry.adapters);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

// Only a to z are folded, without regard to locale, and other bytes must be equal.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return upper(a) == upper(b);
  });
}

// `chars` is a set, not a prefix: characters from it are removed in whatever order they come, and
// a text made up of nothing else becomes empty.
std::string_view strip_leading(std::string_view text, std::string_view chars) {
  auto start = text.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// A line with its leading White_Space, then its leading "*", "#" and spaces, removed.
std::string_view line_key(std::string_view line) { return strip_leading(trim_start(line), "*# "); }

// Accepts "**Function_Hypotheses**: …": line_key has removed the leading stars, and the ones
// before the colon are skipped here. A space or a further word before the colon makes it an
// ordinary line.
bool is_hypothesis_header(std::string_view key) {
  constexpr std::string_view kHeader = "FUNCTION_HYPOTHESES";
  if (!starts_with_ascii_nocase(key, kHeader)) return false;
  auto rest = strip_leading(key.substr(kHeader.size()), "*");
  return !rest.empty() && rest.front() == ':';
}

// "LABEL:" in capitals and "_", trailing "*" before the colon allowed.
bool is_label_line(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto label = key.substr(0, colon);
  while (!label.empty() && label.back() == '*') label.remove_suffix(1);
  // The empty test is needed because all_of is true for an empty label, which would let a line
  // starting with ":" pass. "SETTING:" is a label, "Setting:" and "SESSION 2:" are not.
  return !label.empty() && std::ranges::all_of(label, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::string_view year_part(std::string_view date) { return date.substr(0, date.find('-')); }

// The example follows the size of the set. With one or two findings, a single "Peer:" in their
// texts selects the peer example.
std::string_view example_portrait(const ai_inputs::SynthesisInput& input) {
  auto n = input.extracted_findings.size();
  if (n <= 2) {
    bool peer = std::ranges::any_of(input.extracted_findings,
                                    [](const auto& f) { return f.text.find("Peer:") != std::string::npos; });
    return peer ? texts::kTwoSessionPeerExample : texts::kTwoSessionExample;
  }
  if (n <= 4) return texts::kFourSessionExample;
  return input.evidence_xml ? texts::kSixSessionAbcExample : texts::kEightSessionExample;
}

// The bounds of 2 and 4 match those in example_portrait, so the guidance and the example speak of
// the same size of set. Change them together.
std::string_view guidance(std::size_t n) {
  if (n <= 2) return texts::kSmallSetGuidance;
  if (n <= 4) return texts::kEmergingPatternGuidance;
  return texts::kPatternGuidance;
}

bool given_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string_view extraction_task(const ai_inputs::ExtractionInput& input) {
  return input.session.method == "ABC" ? "abc_extraction" : "rate_extraction";
}

PromptOutcome extraction_prompt_for_request(ai_inputs::ExtractionInput input, ServingRequests& requests,
                                            const std::optional<std::string>& id, const PackRegistry& registry) {
  // The task is read from the input here, before the input is moved into the builder.
  if (auto refused = lease_refusal(requests, id, extraction_task(input), registry)) {
    return std::unexpected(std::move(*refused));
  }
  return pl::portrait_pipeline::build_extraction_prompt(std::move(input));
}

PromptOutcome synthesis_prompt_for_request(const ai_inputs::SynthesisInput& input, ServingRequests& requests,
                                           const std::optional<std::string>& id, const PackRegistry& registry) {
  if (auto refused = lease_refusal(requests, id, "synthesis", registry)) return std::unexpected(std::move(*refused));
  return build_synthesis_messages(input);
}

std::string synthesis_date_range(const std::vector<ai_inputs::ExtractedFinding>& findings) {
  if (findings.empty()) return {};
  // The dates are compared as text, which is order in time for dates written year first with
  // padded months and days. The findings themselves need not be sorted.
  auto [low, high] = std::ranges::minmax_element(findings, {}, &ai_inputs::ExtractedFinding::date);
  const std::string& first = low->date;
  const std::string& last = high->date;
  auto from = pl::format_month_date(first);
  auto to = pl::format_month_date(last);
  // A date that formatting left unchanged is taken as unreadable, and the range is then dropped
  // whole.
  if (from == first || to == last) return {};
  if (first == last) return " on " + from;
  if (year_part(first) == year_part(last)) {
    // Cuts the year from the first date: "March 5, 2024" and "March 9, 2024" give " between March
    // 5 and March 9, 2024".
    auto comma = from.rfind(", ");
    if (comma != std::string::npos) from.resize(comma);
  }
  return " between " + from + " and " + to;
}

// Walks the lines with one flag. "SETTING: x", "FUNCTION_HYPOTHESES:", "attention", "PATTERN: y"
// leaves the first and last lines. If no label follows the header, the rest of the text is
// dropped, and a second header starts dropping again.
std::string drop_hypothesis_section(std::string_view text) {
  std::string kept;
  bool first_kept = true;
  bool dropping = false;
  auto keep = [&](std::string_view line) {
    // The line break goes before each kept line but the first, so a text without the section comes
    // back unchanged, with its blank first line or final line break. Testing `kept` for emptiness
    // would lose a blank first line.
    if (!first_kept) kept += '\n';
    kept += line;
    first_kept = false;
  };
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto key = line_key(line);
    // This test must come first: the header in capitals is a label line too and would otherwise
    // end the section it opens.
    if (is_hypothesis_header(key)) {
      dropping = true;
    } else if (!dropping) {
      keep(line);
    } else if (is_label_line(key)) {
      keep(line);
      dropping = false;
    }
    // The last line has no line break after it, so the loop ends only once that line has been
    // handled.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kept;
}

PromptMessages build_synthesis_messages(const ai_inputs::SynthesisInput& input) {
  const auto& findings = input.extracted_findings;
  const auto n = findings.size();
  std::string user = "Write a portrait for ";
  user += pl::escaped_student_label(input.student_name, input.student_pronouns);
  user += " based on " + std::to_string(n) + " observation session";
  if (n != 1) user += 's';
  // An empty range still leaves a whole sentence, such as "based on 5 observation sessions.
  // 200-400 words."
  user += synthesis_date_range(findings);
  user += ". ";
  user += n < 3 ? "150-300" : "200-400";
  user += " words.\n\nEXTRACTED FINDINGS:\n";
  // The example portrait is left out only when adapter_active is true.
  if (input.adapter_active != true) {
    user += example_portrait(input);
    user += "\n\n";
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& finding = findings[i];
    // Sessions are numbered by their place in the list, not by date, so the caller's order is what
    // the model sees.
    user += "\n--- Session " + std::to_string(i + 1) + " (" + pl::format_month_date_short(finding.date) + ", " +
            finding.method + ") ---\n";
    user += drop_hypothesis_section(finding.text);
    user += '\n';
  }
  if (given_and_not_empty(input.session_tallies)) user += "\n" + *input.session_tallies + "\n";
  if (given_and_not_empty(input.evidence_xml)) {
    user += "\n--- Cross-Session Evidence Analysis ---\n" + *input.evidence_xml + "\n";
  }
  user += texts::kSynthesisClosingInstruction;

  std::string system(texts::kPortraitPreamble);
  system += guidance(n);
  system += pl::portrait_pipeline::CRITICAL_RULES_SUFFIX;
  return {{"system", std::move(system)}, {"user", std::move(user)}};
}

}  // namespace palisor::prompts
