/*
 * Assembles the system and user messages of the cross-session summary prompt. The mode and the
 * data at hand first select a group of prompt texts; the user message is then grown in one string,
 * from example and template through the tagged data blocks to the closing rules. The block writers
 * append to that string in the order the model is to read it, and blocks without data are mostly
 * left out. Only the chain values can fail, and such a failure ends the build with its error text.
 */
#include "prompt_library/cross_session_summary/cross_session_prompt.hpp"

#include "prompt_library/cross_session_summary/chain_values.hpp"
#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/cross_session_summary/cross_session_labels.hpp"
#include "prompt_library/escaping.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace palisor::prompt_library::cross_session_summary {
namespace {

using ai_inputs::AbcChainInput;
using ai_inputs::CrossSessionBehaviorStat;
using ai_inputs::CrossSessionSummaryInput;
using ai_inputs::PhaseStatInput;

// The texts one mode or flavour takes from the set.
struct ModeTexts {
  bool intervention;
  // The references and the pointer refer to strings of the prompt set, so a ModeTexts must not
  // outlive the set it was taken from.
  const std::string& role;
  const std::string* scaffolding;  // intervention only
  const std::string& example;
  const std::string& template_text;
  const std::string& footer_suffix;
};

template <class T>
bool has_items(const std::optional<std::vector<T>>& list) {
  return list && !list->empty();
}

bool prompt_text_filled(const std::optional<std::string>& text) { return text && !text->empty(); }

bool has_interval_data(const CrossSessionSummaryInput& input) {
  // One phase with behaviours is enough; the others may have none.
  return input.phase_stats && std::any_of(input.phase_stats->begin(), input.phase_stats->end(),
                                          [](const PhaseStatInput& phase) { return has_items(phase.behaviors); });
}

ModeTexts mode_texts(const CrossSessionSummaryInput& input, const CrossSessionPromptSet& p) {
  // Intervention is tested first and wins whatever data is present. An absent mode, or any other
  // text, counts as descriptive.
  if (input.mode && *input.mode == "intervention") {
    return {true, p.role_intervention, &p.intervention_scaffolding, p.example_intervention, p.template_intervention,
            p.rules_footer_intervention_suffix};
  }
  const bool abc = has_items(input.abc_chain_data);
  // Chains together with interval data take the mixed texts. This must come before the test for
  // chains alone, which would also match.
  if (abc && has_interval_data(input)) {
    return {false, p.role_descriptive_mixed, nullptr, p.example_descriptive_mixed, p.template_descriptive_mixed,
            p.rules_footer_descriptive_suffix};
  }
  if (abc) {
    return {false, p.role_descriptive_abc, nullptr, p.example_descriptive_abc, p.template_descriptive_abc,
            p.rules_footer_descriptive_suffix};
  }
  // The interval texts are also the fallback when there is neither kind of data.
  return {false, p.role_descriptive_interval, nullptr, p.example_descriptive_interval,
          p.template_descriptive_interval, p.rules_footer_descriptive_suffix};
}

// Appends one line and its line break.
void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

void append_session_summaries(std::string& out, const CrossSessionSummaryInput& input) {
  if (!has_items(input.session_digests)) return;
  line(out, "");
  line(out, "<session_summaries>");
  for (const auto& entry : *input.session_digests) {
    // An entry needs both a date and a digest. If all are skipped, the surrounding tags are still
    // written, as they depend only on the list having entries.
    if (!prompt_text_filled(entry.date) || !prompt_text_filled(entry.digest)) continue;
    const std::string date = format_month_date_short(*entry.date);
    // Trimming first makes a context of blanks alone count as absent, so no empty attribute is
    // written.
    const std::string_view context = entry.context ? trim_white_space(*entry.context) : std::string_view();
    if (context.empty()) {
      line(out, fmt::format("  <session date=\"{}\">", date));
    } else {
      line(out, fmt::format("  <session date=\"{}\" context=\"{}\">", date, escape_xml(context)));
    }
    line(out, "    " + strip_name_pronouns(*entry.digest, input.student_name));
    line(out, "  </session>");
  }
  line(out, "</session_summaries>");
}

std::string figures_line(const CrossSessionBehaviorStat& stat, bool intervention) {
  // One session has no spread, so neither range nor deviation is shown.
  if (stat.n == 1) return fmt::format("      Interval occurrence: {}% (1 session)", whole_or_under_one(stat.mean));
  // The standard deviation appears in intervention mode only; the descriptive line below leaves it
  // out.
  if (intervention) {
    return fmt::format("      Mean: {}% | SD: {} | Range: {}\u2013{}% | Sessions: {}", whole_or_under_one(stat.mean),
                       two_decimals(stat.sd), whole_or_under_one(stat.min), whole_or_under_one(stat.max), stat.n);
  }
  return fmt::format("      Mean: {}% | Range: {}\u2013{}% | Sessions: {}", whole_or_under_one(stat.mean),
                     whole_or_under_one(stat.min), whole_or_under_one(stat.max), stat.n);
}

void append_phase_data(std::string& out, const std::vector<PhaseStatInput>& phases, bool intervention) {
  line(out, "");
  line(out, "<phase_data>");
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const PhaseStatInput& phase = phases[i];
    std::uint64_t sessions = 0;
    if (phase.session_count) {
      sessions = *phase.session_count;
    } else if (has_items(phase.behaviors)) {
      // Without a count of its own, the phase borrows the session number of its first behaviour,
      // or stays at 0 if it has none. The number reaches only the descriptive label.
      sessions = phase.behaviors->front().n;
    }
    if (intervention) {
      line(out, fmt::format("  <phase name=\"{}\">", escape_xml(phase.phase)));
    } else {
      // Positions are shown from 1, so the first phase without dates becomes "Observation Period
      // 1".
      line(out, fmt::format("  <phase label=\"{}\">", phase_label(phase, i + 1, sessions)));
    }
    if (phase.behaviors) {
      for (const auto& stat : *phase.behaviors) {
        line(out, fmt::format("    <behavior name=\"{}\">", escape_xml(stat.name)));
        line(out, figures_line(stat, intervention));
        line(out, "    </behavior>");
      }
    }
    // Trends do not depend on the behaviours above: a phase may have either, both or neither.
    if (phase.regression) {
      for (const auto& trend : *phase.regression) {
        line(out, fmt::format("    <trend name=\"{}\" direction=\"{}\" slope=\"{}\" />", escape_xml(trend.name),
                              escape_xml(trend.direction), two_decimals(trend.slope)));
      }
    }
    line(out, "  </phase>");
  }
  line(out, "</phase_data>");
}

// The two blocks are independent, each written only when its own list has entries.
void append_phase_comparisons(std::string& out, const CrossSessionSummaryInput& input) {
  if (has_items(input.pnd_data)) {
    line(out, "");
    line(out, "<pnd_data>");
    for (const auto& pnd : *input.pnd_data) {
      line(out, fmt::format("  <pnd behavior=\"{}\" value=\"{}%\" from=\"{}\" to=\"{}\" />", escape_xml(pnd.name),
                            format_plain_float(pnd.pnd), escape_xml(pnd.from_phase), escape_xml(pnd.to_phase)));
    }
    line(out, "</pnd_data>");
  }
  if (has_items(input.level_changes)) {
    line(out, "");
    line(out, "<level_changes>");
    for (const auto& change : *input.level_changes) {
      // An absent percentage is spelled out as undefined rather than dropped, so the attribute is
      // present on each change.
      const std::string percent = change.percent_change
                                      ? fmt::format(" percent=\"{}%\"", round_to_i64(*change.percent_change))
                                      : std::string(" percent=\"undefined (zero baseline)\"");
      line(out, fmt::format("  <change behavior=\"{}\" direction=\"{}\"{} from=\"{}\" to=\"{}\" />",
                            escape_xml(change.name), escape_xml(change.direction), percent,
                            escape_xml(change.from_phase), escape_xml(change.to_phase)));
    }
    line(out, "</level_changes>");
  }
}

// "{heading}: {texts joined by "; "}" for a list that has values; nothing for an absent or empty one.
std::expected<void, std::string> append_value_list(std::string& out, std::string_view heading,
                                                   const std::optional<std::vector<Json>>& values,
                                                   std::uint32_t total) {
  // An absent or empty list is a success that writes nothing, not an error.
  if (!has_items(values)) return {};
  auto texts = render_value_list(*values, total);
  if (!texts) return std::unexpected(std::move(texts.error()));
  line(out, fmt::format("    {}: {}", heading, fmt::join(*texts, "; ")));
  return {};
}

// On an error the text is left with its tags open, so the caller must discard it; the prompt
// builder does so by returning the error at once.
std::expected<void, std::string> append_abc_analysis(std::string& out, const std::vector<AbcChainInput>& chains) {
  line(out, "");
  line(out, "<abc_analysis>");
  for (const auto& chain : chains) {
    line(out, fmt::format("  <behavior name=\"{}\" total_instances=\"{}\">", escape_xml(chain.behavior), chain.total));
    if (chain.top_chain) {
      // The chain's total goes along as the base of the share: a count of 5 in a total of 20 shows
      // 25%, while a total below 10 shows the count alone.
      auto top = render_value_shape(*chain.top_chain, chain.total);
      if (!top) return std::unexpected(std::move(top.error()));
      line(out, "    Top chain: " + *top);
    }
    // A failed list stops the whole analysis, so chains after it are not rendered.
    if (auto done = append_value_list(out, "Antecedents across sessions", chain.antecedents, chain.total); !done) {
      return done;
    }
    if (auto done = append_value_list(out, "Consequences across sessions", chain.consequences, chain.total); !done) {
      return done;
    }
    line(out, "  </behavior>");
  }
  line(out, "</abc_analysis>");
  return {};
}

}  // namespace

std::expected<std::vector<ChatMessage>, std::string> render_cross_session_summary_prompt(
    CrossSessionSummaryInput input, const CrossSessionPromptSet& prompts) {
  // The mode holds references into `prompts`, which stays alive for the whole call.
  const ModeTexts mode = mode_texts(input, prompts);
  // A missing count reads as 0, which in descriptive mode brings the note for few sessions.
  const std::uint64_t session_count = input.session_count.value_or(0);

  std::string out;
  // The pointer is null in the descriptive modes, so their message starts with the example.
  if (mode.scaffolding) out.append(*mode.scaffolding).append("\n\n");
  out.append(mode.example).append("\n\n");
  out.append(mode.template_text).append("\n\n");
  // No line break is added here, so the opening tag follows directly on whatever ends the intro.
  out += prompts.intro;
  line(out, "<cross_session>");

  line(out, "  <context>");
  line(out, "    Student: " + student_label(input.student_name, input.student_pronouns));
  line(out, "    Date range: " + date_range_label(input.date_range));
  line(out, fmt::format("    Sessions: {}", session_count));
  line(out, "  </context>");

  if (!mode.intervention) {
    // Counts of 0 to 2 take the first note, 3 and 4 the second, and from 5 on there is none.
    const std::string* note = session_count < 3   ? &prompts.data_volume_note_few
                              : session_count < 5 ? &prompts.data_volume_note_some
                                                  : nullptr;
    if (note) {
      line(out, "");
      line(out, fmt::format("  <data_volume_note>{}</data_volume_note>", *note));
    }
    append_session_summaries(out, input);
  }

  // Descriptive mode needs at least one phase with behaviours, the same test that selects its
  // texts, so the chains-only template is not given a phase block. Intervention mode writes the
  // phases even without behaviours.
  if (has_items(input.phase_stats) && (mode.intervention || has_interval_data(input))) {
    append_phase_data(out, *input.phase_stats, mode.intervention);
  }
  if (mode.intervention) append_phase_comparisons(out, input);
  // The chains appear in both modes. An error leaves the function here, and the half-built text
  // goes with it.
  if (has_items(input.abc_chain_data)) {
    if (auto done = append_abc_analysis(out, *input.abc_chain_data); !done) return std::unexpected(done.error());
  }
  // The framing text and the narrative are added together, so the framing cannot appear without a
  // narrative to introduce.
  if (mode.intervention && prompt_text_filled(input.baseline_narrative)) {
    out.append(prompts.baseline_narrative_framing).append(*input.baseline_narrative);
    out += '\n';
  }

  line(out, "</cross_session>");
  line(out, "");
  // The rules stand after the closing tag, outside the data, with the suffix for the mode last.
  out.append(prompts.rules_core).append(mode.footer_suffix);

  // The role text is copied into the message, so the result does not depend on the prompt set
  // staying alive.
  return std::vector<ChatMessage>{{"system", mode.role}, {"user", std::move(out)}};
}

}  // namespace palisor::prompt_library::cross_session_summary
