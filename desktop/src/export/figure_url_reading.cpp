#include "export/figure_url_reading.hpp"

#include "export/figure_css_reading.hpp"

#include <cstddef>

namespace palisor::exports {

std::optional<std::string_view> after_data_scheme(std::string_view reference) {
  constexpr std::string_view kDataScheme = "data:";
  // The URL parser trims C0 controls and spaces before the reference and drops tabs and line
  // breaks anywhere in it; a scheme matches in any case.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  std::size_t matched = 0;
  for (std::size_t at = 0; at < reference.size(); ++at) {
    const char c = reference[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (ascii_lower(c) != kDataScheme[matched]) return std::nullopt;
    if (++matched == kDataScheme.size()) return reference.substr(at + 1);
  }
  return std::nullopt;
}

bool is_data_url(std::string_view reference) { return after_data_scheme(reference).has_value(); }

}  // namespace palisor::exports
