/*
 * Turns lost lines into one log text that gives each described line's type and size but not the
 * rest of its content. lost_lines_record builds the sentence, and line_type_text reads the type
 * out of the JSON.
 */
#include "child_io/lost_lines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace palisor::child_io {
namespace {

std::string_view without_line_feed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::string described(std::string_view line) {
  line = without_line_feed(line);
  return fmt::format("type={} bytes={}", line_type_text(line), line.size());
}

}  // namespace

std::string line_type_text(std::string_view line) {
  line = without_line_feed(line);
  // Parsing without exceptions: a broken line gives a discarded value, which is no object and so
  // ends as None.
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_object()) {
    const auto type = parsed.find("type");
    if (type != parsed.end() && type->is_string()) {
      return "Some(" + type->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    }
  }
  return "None";
}

std::string lost_lines_record(std::string_view child, std::string_view writing,
                              const std::vector<std::string>& first_queued, std::size_t queued_count) {
  // Keeps the count from falling below the lines given, so the subtraction for "more" cannot wrap
  // around. With 3 lines given and a count of 10, 3 are described and 7 are "more".
  queued_count = std::max(queued_count, first_queued.size());
  const std::size_t total = queued_count + (writing.empty() ? 0 : 1);
  std::string text = fmt::format("{} {} lost with {}:", total, total == 1 ? "line" : "lines", child);
  if (!writing.empty()) text += " being written " + described(writing) + (queued_count == 0 ? "" : ";");
  if (queued_count > 0) {
    text += " queued:";
    const std::size_t shown = std::min(first_queued.size(), kDescribedLostLines);
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? " " : ", ") + described(first_queued[i]);
    if (queued_count > shown) text += fmt::format(" (and {} more)", queued_count - shown);
  }
  return text;
}

}  // namespace palisor::child_io
