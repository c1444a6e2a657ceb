// Documents a figure embeds as data: URLs (in an <image>, an <feImage> or an <xi:include>; a
// data: URL with a fragment, as a <use> or a paint server would name an element, librsvg does not
// load), read as librsvg reads them: its URL parser and the data: URL processing of the Fetch
// standard (the percent-encoded or base64 body, the forgiving base64 of that standard), and
// whether gdk-pixbuf, which loads librsvg's images, takes one for an SVG document. A rewritten document goes back as a base64 data: URL with the header it had. Pure
// functions, safe from any thread.
#pragma once

#include "export/figure_markup_output.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::exports {

// A data: URL in its parts.
struct DataUrl {
  std::string_view header;  // between "data:" and the comma, as written, without its ";base64"
  bool base64 = false;
  std::string_view body;    // after the comma, up to a '#'
  bool fragment = false;    // a '#' follows the body: librsvg then loads nothing of it
};

// The parts of a reference that is a data: URL (spaces and control characters around it, tabs
// and line breaks in its scheme, as the URL parser drops them); none for any other reference or
// one without a comma before its first '#'.
std::optional<DataUrl> read_data_url(std::string_view reference);

// The body's bytes, percent-decoded (tabs and line breaks dropped) and then, for base64, decoded
// as the forgiving base64 reads it; at most the first `at_most` of them; none when the base64
// cannot be decoded.
std::optional<std::string> data_url_bytes(const DataUrl& url, std::size_t at_most = std::string::npos);

// Whether gdk-pixbuf loads an image of this header and these first bytes as an SVG document: a
// type its SVG loader names, or no type (the default text/plain) and bytes it sniffs as SVG.
bool is_svg_image(std::string_view header, std::string_view first_bytes);

// Whether the bytes begin as a gzip stream does.
bool is_gzip(std::string_view bytes);

// How many first bytes is_svg_image reads.
inline constexpr std::size_t kSniffedBytes = 4096;

// Writes the data: URL of `document` with `header` (as the original wrote it), base64, escaped for
// an attribute between double quotes.
void put_data_url(MarkupOutput& out, std::string_view header, std::string_view document);

}  // namespace palisor::exports
