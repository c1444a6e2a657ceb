/*
 * Builds the system and user messages that ask for an FBA hypothesis. check_mode runs first and
 * reduces the input to three flags; it also checks the array sizes and required texts that the
 * later steps index and dereference without testing again. The framing, pattern and function parts
 * are then appended in that order to one line list. After this data come the writing instructions,
 * chosen by the same flags and filled with the student's name and the behaviour phrase. A failed
 * check returns its error before anything is rendered.
 */
#include "prompt_library/fba/hypothesis_prompt.hpp"

#include "prompt_library/fba/behavior_phrase.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace palisor::prompt_library::fba {
namespace {

using ai_inputs::FbaHypothesisPromptInput;

using Placeholder = std::pair<std::string_view, std::string_view>;

// Every placeholder of the template replaced by its value in one pass over the template alone, so
// a value that itself holds a placeholder (a student named "{beh}") is written as it stands.
std::string fill(std::string_view text, std::initializer_list<Placeholder> placeholders) {
  // Names must not be empty: an empty one would match at every position without moving forward,
  // and the loop would not end. If one name were the start of another, the earlier entry in the
  // list would win. A placeholder that is not listed is copied unchanged.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [name, value] : placeholders) {
      if (text.substr(at, name.size()) == name) {
        out += value;
        at += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

bool hypothesis_text_filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// context_split and competing are never both set. sensory can go together with competing, but
// check_mode leaves it off for context_split.
struct Flags {
  bool context_split = false;
  bool competing = false;
  bool sensory = false;
};

std::expected<Flags, std::string> check_mode(const FbaHypothesisPromptInput& input) {
  // An absent mode counts as "single", and a name other than "context_split" or "competing" is
  // also handled like single.
  const std::string_view mode = input.mode ? std::string_view(*input.mode) : std::string_view("single");
  if (mode == "context_split") {
    const std::size_t n = input.statements.size();
    // append_pattern and append_function walk the statements and use the same index in these
    // arrays, so a shorter one would be read past its end. Only the sizes are checked; a tail may
    // be absent, and its line is then left out.
    if (input.statement_tails.size() != n || input.statement_consistencies.size() != n ||
        input.statement_antecedent_proses.size() != n || input.statement_consequences.size() != n ||
        input.statement_event_rows.size() != n || input.statement_event_totals.size() != n ||
        input.statement_mixed_alternatives.size() != n) {
      return std::unexpected(fmt::format("context_split hypothesis: every per-statement array must have {} entries", n));
    }
    return Flags{true, false, false};
  }
  const Flags flags{false, mode == "competing", input.sensory_lane};
  // append_function dereferences the tail in the single and competing modes, so it has to be
  // present here. context_split has already returned and does not need it.
  if (!hypothesis_text_filled(input.hypothesis_tail)) {
    return std::unexpected(fmt::format("hypothesis mode {} requires a hypothesis_tail", mode));
  }
  if (flags.competing) {
    // The sizes are compared before the payoffs are looked at, since append_function loops over
    // rival_labels and indexes the other two lists with the same counter.
    if (input.rival_payoffs.size() != input.rival_labels.size() ||
        input.rival_ties.size() != input.rival_labels.size()) {
      return std::unexpected(fmt::format(
          "competing hypothesis: rival_payoffs ({}) and rival_ties ({}) must be parallel to rival_labels ({})",
          input.rival_payoffs.size(), input.rival_ties.size(), input.rival_labels.size()));
    }
    for (const auto& payoff : input.rival_payoffs) {
      if (!hypothesis_text_filled(payoff)) return std::unexpected("competing hypothesis: every rival payoff must be present and non-empty");
    }
  }
  return flags;
}

// "Label: text" lines of the pattern part, each only for a filled text.
void append_if_filled(LineList& lines, std::string_view heading, const std::optional<std::string>& text) {
  if (hypothesis_text_filled(text)) lines.push_back(fmt::format("{}: {}", heading, *text));
}

void append_framing(LineList& lines, const FbaHypothesisPromptInput& input, const HypothesisPromptSet& prompts,
                    const Flags& flags) {
  lines.emplace_back("--- FRAMING ---");
  const std::string_view pronouns =
      input.student_pronouns ? trim_ascii_space(*input.student_pronouns) : std::string_view();
  // Pronouns that are blank after trimming count as absent, so no empty parentheses appear.
  lines.push_back(pronouns.empty() ? "Student: " + input.first_name
                                   : fmt::format("Student: {} ({})", input.first_name, pronouns));
  lines.push_back("Behavior: " + input.behavior);
  // Adds one line when the sessions agree on the definition, or several when it varies.
  render_session_definitions(lines, "Definition", input.definition, input.definition_history);
  lines.push_back(fmt::format("Events: {} across {} sessions", input.event_count, input.session_count));
  lines.push_back(input.settings.empty() ? std::string("Settings: unspecified")
                                         : fmt::format("Settings: {}", fmt::join(input.settings, ", ")));
  // In context_split mode the clause is left out even when the input has one.
  if (!flags.context_split && hypothesis_text_filled(input.condition_clause)) {
    lines.push_back(fmt::format("Condition clause{}: {}", prompts.condition_clause_verbatim, *input.condition_clause));
  }
  lines.emplace_back();
}

void append_pattern(LineList& lines, const FbaHypothesisPromptInput& input, const Flags& flags) {
  lines.emplace_back("--- PATTERN ---");
  if (flags.context_split) {
    for (std::size_t k = 0; k < input.statements.size(); ++k) {
      // Statements are numbered from 1 here and in append_function, so "Statement 2" names the
      // same entry in the pattern and function parts.
      lines.push_back(fmt::format("Statement {}:", k + 1));
      append_if_filled(lines, "Typical antecedent (prose)", input.statement_antecedent_proses[k]);
      append_if_filled(lines, "Consequence meaning (sparse fallback)", input.statement_consequences[k]);
      append_if_filled(lines, "Consequence consistency", input.statement_consistencies[k]);
      if (input.statement_mixed_alternatives[k]) {
        lines.push_back(render_mixed_alternative(*input.statement_mixed_alternatives[k]));
      }
      render_event_rows(lines, input.statement_event_rows[k], input.statement_event_totals[k]);
    }
  } else {
    append_if_filled(lines, "Typical antecedent (prose)", input.top_antecedent_prose);
    // In the sensory case the consequence lines and the mixed alternative are dropped, but the
    // antecedent and the recorded events still appear.
    if (!flags.sensory) {
      append_if_filled(lines, "Consequence meaning (sparse fallback)", input.top_consequence);
      append_if_filled(lines, "Consequence consistency", input.consistency);
      if (input.mixed_alternative) lines.push_back(render_mixed_alternative(*input.mixed_alternative));
    }
    render_event_rows(lines, input.event_rows, input.event_total);
  }
  lines.emplace_back();
}

void append_function(LineList& lines, const FbaHypothesisPromptInput& input, const HypothesisPromptSet& prompts,
                     const Flags& flags) {
  lines.emplace_back("--- FUNCTION ---");
  lines.push_back("Primary function: " + input.primary_func);
  const std::string& verbatim = prompts.exact_wording_verbatim;
  if (flags.context_split) {
    for (std::size_t k = 0; k < input.statements.size(); ++k) {
      lines.push_back(fmt::format("Statement {} anchor{}: {}", k + 1, verbatim, input.statements[k].anchor));
      if (hypothesis_text_filled(input.statement_tails[k])) {
        lines.push_back(fmt::format("Statement {} hypothesis tail{}: {}", k + 1, verbatim, *input.statement_tails[k]));
      }
    }
    // The return must stay ahead of the lines below, because in this mode hypothesis_tail was not
    // checked and may be absent.
    return;
  }
  lines.push_back(fmt::format("Hypothesis tail{}: {}", verbatim, *input.hypothesis_tail));
  if (!flags.competing) return;

  constexpr std::string_view kMaintainedBy = "maintained by ";
  const std::string_view tail = *input.hypothesis_tail;
  // The tail "maintained by escape from tasks" gives "escape from tasks" as the primary payoff. A
  // tail that starts differently gives an empty text, so {primary} then vanishes from the tie
  // instruction.
  const std::string_view primary = tail.starts_with(kMaintainedBy) ? tail.substr(kMaintainedBy.size()) : "";
  for (std::size_t i = 0; i < input.rival_labels.size(); ++i) {
    const std::string& payoff = *input.rival_payoffs[i];
    lines.push_back(fmt::format("Rival payoff{}: {}", prompts.exact_wording_verbatim_sentence4, payoff));
    // The tie instruction follows directly after the payoff it belongs to, and only for rivals
    // marked as tied.
    if (input.rival_ties[i]) {
      lines.push_back(fill(prompts.rival_tie_instruction, {{"{payoff}", payoff}, {"{primary}", primary}}));
    }
  }
}

std::string statement_count_word(std::size_t n) {
  switch (n) {
    case 2: return "TWO";
    case 3: return "THREE";
    case 4: return "FOUR";
    // Counts outside two to four, including 0 and 1, end up here.
    default: return "MULTIPLE";
  }
}

std::string sentence_total_word(std::size_t rivals) {
  constexpr std::array<std::string_view, 5> kWords = {"three", "four", "five", "six", "seven"};
  // The total is three sentences plus one for each rival: 0 rivals give "three", 2 give "five",
  // and from 5 rivals on the number is written in digits, starting with "8".
  return rivals < kWords.size() ? std::string(kWords[rivals]) : std::to_string(rivals + 3);
}

}  // namespace

// Two proses x and y with a count of 3 read "Also repeated: x; y (each recorded 3 times)"; a
// single prose with a count of 1 ends in "(recorded once)".
std::string render_mixed_alternative(const ai_inputs::HypothesisMixedAlternative& alternative) {
  const std::string_view prefix = alternative.proses.size() >= 2 ? "each " : "";
  const std::string frequency = alternative.count == 1 ? fmt::format("{}recorded once", prefix)
                                                       : fmt::format("{}recorded {} times", prefix, alternative.count);
  return fmt::format("Also repeated: {} ({})", fmt::join(alternative.proses, "; "), frequency);
}

void render_event_rows(LineList& lines, const std::vector<ai_inputs::HypothesisEventRow>& rows, std::int64_t total) {
  // The total may be larger than the number of rows. With a total of 4 and no rows the heading
  // still appears, saying that 0 are shown with notes; only when both are missing is nothing
  // added.
  if (rows.empty() && total <= 0) return;
  lines.push_back(fmt::format("Recorded events ({} in this scope; {} with notes shown):", total, rows.size()));
  const auto shown = [](const std::string& text) {
    return text.empty() ? std::string_view("(not recorded)") : std::string_view(text);
  };
  for (const auto& row : rows) {
    lines.push_back(fmt::format("- Before: {} | Behavior: {} | After: {}", shown(row.before), shown(row.behavior),
                                shown(row.after)));
  }
}

std::expected<std::vector<ChatMessage>, std::string> render_fba_hypothesis_prompt(FbaHypothesisPromptInput input,
                                                                                  const HypothesisPromptSet& prompts) {
  const auto flags = check_mode(input);
  if (!flags) return std::unexpected(flags.error());

  LineList data;
  // The framing and pattern parts each end with a blank line, but the function part does not; the
  // empty entry after the data in the user list supplies that gap.
  append_framing(data, input, prompts, *flags);
  append_pattern(data, input, *flags);
  append_function(data, input, prompts, *flags);

  const std::string phrase = behavior_phrase(input.behavior);
  const std::string_view first = input.first_name;
  std::string write;
  if (flags->context_split) {
    // The count word is a temporary that the placeholder list only views. It lives until the end
    // of this full statement, and fill returns its own string, so nothing refers to it afterwards.
    write = fill(prompts.write_context_split,
                 {{"{count}", statement_count_word(input.statements.size())}, {"{first}", first}, {"{beh}", phrase}});
  } else if (flags->competing) {
    write = fill(prompts.write_competing,
                 {{"{first}", first}, {"{beh}", phrase}, {"{total}", sentence_total_word(input.rival_labels.size())}});
  } else {
    write = fill(prompts.write_single, {{"{first}", first}, {"{beh}", phrase}});
  }
  const std::string& sentence_3 = flags->context_split ? prompts.sentence_3_in_setting : prompts.sentence_3_plain;

  // The entries are joined with single line feeds, so each empty one becomes a blank line between
  // paragraphs.
  LineList user{fmt::format("{}", fmt::join(data, "\n")), "", std::move(write), ""};
  // The sensory text for sentence 2 has to come before sentence 3 to keep the instructions in
  // sentence order. Like sentence 4, it is inserted without filling placeholders.
  if (flags->sensory) {
    user.push_back(prompts.sentence_2_sensory);
    user.emplace_back();
  }
  user.push_back(fill(sentence_3, {{"{first}", first}, {"{beh}", phrase}}));
  // Sentence 4 goes in only for the competing mode, whose write instruction can also name the
  // sentence total through {total}.
  if (flags->competing) {
    user.emplace_back();
    user.push_back(prompts.sentence_4);
  }
  return std::vector<ChatMessage>{{"system", prompts.system}, {"user", fmt::format("{}", fmt::join(user, "\n"))}};
}

}  // namespace palisor::prompt_library::fba
