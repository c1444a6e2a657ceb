/*
 * Parses stored content so that one unreadable document does not fail a whole read.
 */
#include "student_definitions/stored_content.hpp"

namespace palisor::student_definitions {

Json content_value(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return Json::object();
  return std::move(*value);
}

}  // namespace palisor::student_definitions
