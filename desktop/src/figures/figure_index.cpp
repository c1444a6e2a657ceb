/*
 * Reads the indexed members out of a figure document, stopping at the first one that breaks its
 * rule, so a caller gets either a complete index or a single message.
 */
#include "figures/figure_index.hpp"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace palisor::figures {
namespace {

// A JSON string of at least one byte; white space alone counts and is kept untrimmed.
bool is_non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::expected<std::string, std::string> required_text(const Json& document, std::string_view member) {
  if (document.is_object()) {
    auto found = document.find(member);
    if (found != document.end() && is_non_empty_text(*found)) return found->get<std::string>();
  }
  return std::unexpected(fmt::format("figure.{} must be a non-empty string", member));
}

}  // namespace

std::expected<FigureIndex, std::string> read_figure_index(const Json& document) {
  FigureIndex index;
  auto id = required_text(document, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  index.id = std::move(*id);
  auto filing = required_text(document, "filingStudentId");
  if (!filing) return std::unexpected(std::move(filing.error()));
  index.filing_student_id = std::move(*filing);

  // The document is known to be an object here, since required_text has already refused anything
  // else.
  auto participants = document.find("participantStudentIds");
  if (participants == document.end() || !participants->is_array()) {
    return std::unexpected(std::string("figure.participantStudentIds must be an array"));
  }
  // The views point at strings inside `document`, which outlives the set, so finding repeats
  // copies no text.
  std::unordered_set<std::string_view> seen;
  for (const Json& element : *participants) {
    if (!is_non_empty_text(element)) {
      return std::unexpected(std::string("figure.participantStudentIds must contain only non-empty strings"));
    }
    const std::string& participant = element.get_ref<const std::string&>();
    // `second` is true only for a first occurrence: ["b", "a", "b"] gives ["b", "a"]. An empty
    // array is accepted and gives no participants.
    if (seen.insert(participant).second) index.participant_ids.push_back(participant);
  }
  return index;
}

}  // namespace palisor::figures
