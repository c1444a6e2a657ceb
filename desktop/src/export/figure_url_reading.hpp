// References in a figure's markup read as librsvg's URL parser (WHATWG URL) reads them, so that a
// reference taken here for a data: URL is exactly one that librsvg takes for the figure's own
// bytes. librsvg draws a figure without a base file: it loads nothing but data: URLs. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace palisor::exports {

// Whether the reference is a data: URL as that parser reads it: the C0 controls and spaces around
// it trimmed, every tab and line break in it dropped, its scheme in any case (" DATA\n:…" is one).
// Only its first characters are read.
bool is_data_url(std::string_view reference);

// What follows the scheme of a reference that is a data: URL, read as is_data_url reads it; none
// for any other reference.
std::optional<std::string_view> after_data_scheme(std::string_view reference);

}  // namespace palisor::exports
