#include "export/figure_url_reading.hpp"

#include <cstddef>

namespace palisor::exports {

bool is_data_url(std::string_view reference) {
  constexpr std::string_view kDataScheme = "data:";
  // The URL parser trims C0 controls and spaces before the reference and drops tabs and line
  // breaks anywhere in it; a scheme matches in any case.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  std::size_t matched = 0;
  for (char c : reference) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kDataScheme[matched]) return false;
    if (++matched == kDataScheme.size()) return true;
  }
  return false;
}

}  // namespace palisor::exports
