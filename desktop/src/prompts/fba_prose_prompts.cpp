/*
 * Turns a behaviour digest into a system message and a user message for two kinds of prompt,
 * descriptive and slot-based. The user text grows as a list of lines: a shared opening, then what
 * the builder adds, then any qualitative context, and the task text last. An empty list element
 * becomes a blank line once the list is joined with newlines, so separators are added as elements.
 * Missing or empty values are replaced by fixed words or left out, depending on the field.
 */
#include "prompts/fba_prose_prompts.hpp"

#include "prompt_library/fba/fba_blocks.hpp"
#include "prompts/builtin_texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string>
#include <utility>

namespace palisor::prompts {

namespace fba = prompt_library::fba;

namespace {

// An empty text counts as missing. The result is a view of the optional's string or of the
// fallback, so neither may be a temporary that ends before the view is used.
std::string_view or_default(const std::optional<std::string>& text, std::string_view fallback) {
  return text && !text->empty() ? std::string_view(*text) : fallback;
}

// The lines both prompts open with; the digests share these fields.
template <class Digest>
fba::LineList head_lines(const Digest& digest, const std::optional<std::string>& prior_context) {
  fba::LineList lines;
  fba::render_prior_context(lines, prior_context);
  lines.push_back(fmt::format("STUDENT FIRST NAME: {}", or_default(digest.student_first_name, "the student")));
  lines.push_back(fmt::format("BEHAVIOR: {}", digest.behavior));
  fba::render_session_definitions(lines, "DEFINITION", digest.definition, digest.definition_history);
  lines.push_back(fmt::format("SESSIONS: {} | EVENTS: {} | TREND: {} | SETTINGS: {}", digest.session_count,
                              digest.event_count, or_default(digest.trend, "unknown"),
                              fba::join_or_unspecified(digest.settings)));
  return lines;
}

void append_qualitative_context(fba::LineList& lines, const std::optional<ai_inputs::QualitativeContext>& context) {
  if (!context) return;
  auto block = fba::render_qualitative_context(*context);
  // The check comes before the separator is added, so an empty block leaves no stray blank line.
  if (block.empty()) return;
  lines.emplace_back();
  lines.push_back(std::move(block));
}

// Takes the list by value so the blank line and the task can be appended to it; callers move
// theirs in.
PromptMessages messages(std::string_view system, fba::LineList lines, std::string_view task) {
  lines.emplace_back();
  lines.emplace_back(task);
  return {{"system", std::string(system)}, {"user", fmt::format("{}", fmt::join(lines, "\n"))}};
}

}  // namespace

PromptMessages build_fba_descriptive_messages(const ai_inputs::FbaDescriptivePromptInput& input) {
  const auto& digest = input.digest;
  auto lines = head_lines(digest, input.prior_context);
  if (digest.convergence) {
    const auto& convergence = *digest.convergence;
    lines.emplace_back();
    lines.push_back(fmt::format("CONVERGENCE: The {} pattern was observed in {}/{} sessions.",
                                or_default(convergence.func, "primary"),
                                fba::count_or_undefined(convergence.supporting_sessions),
                                fba::count_or_undefined(convergence.total_sessions)));
  }
  append_qualitative_context(lines, digest.qualitative_context);
  return messages(texts::kFbaDescriptiveSystem, std::move(lines), texts::kFbaDescriptiveTask);
}

PromptMessages build_fba_section_messages(const ai_inputs::FbaSectionPromptInput& input) {
  const auto& digest = input.digest;
  auto lines = head_lines(digest, input.prior_context);
  lines.emplace_back();
  lines.emplace_back("EVIDENCE SLOTS (each has an ID in brackets \u2014 you must include each one exactly once):");
  const auto& slots = digest.slots;
  // Fixes the order in which slots are printed. Pointers avoid copying the slots, and the array
  // type is deduced, so all six members must share one type.
  const std::array ordered{&slots.function,      &slots.top_chain,   &slots.top_antecedent,
                           &slots.top_consequence, &slots.convergence, &slots.contradiction};
  std::string slot_lines;
  for (const auto* slot : ordered) {
    // The slot, then its text, is tested for presence before being read; a slot with nothing to
    // say is skipped without leaving a gap.
    if (!*slot || !(*slot)->text || (*slot)->text->empty()) continue;
    if (!slot_lines.empty()) slot_lines += '\n';
    slot_lines += fmt::format("[{}] {}", (*slot)->anchor_id.value_or("undefined"), *(*slot)->text);
  }
  lines.push_back(std::move(slot_lines));
  lines.emplace_back();
  std::string ids;
  // Each ID is put in quotes and separated by a comma, so a and b print as ["a", "b"], and no IDs
  // print as [].
  for (const auto& id : digest.anchor_ids) {
    if (!ids.empty()) ids += ", ";
    ids += '"' + id + '"';
  }
  lines.push_back(fmt::format("VALID SLOT IDs: [{}]", ids));
  append_qualitative_context(lines, digest.qualitative_context);
  return messages(texts::kFbaSectionSystem, std::move(lines), texts::kFbaSectionTask);
}

}  // namespace palisor::prompts
