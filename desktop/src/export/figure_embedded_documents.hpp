// Documents a figure embeds as data: URLs, read as librsvg reads them: its URL parser and the
// data: URL processing of the Fetch standard (the percent-encoded or base64 body, the forgiving
// base64 of that standard); whether gdk-pixbuf, which loads librsvg's images, takes one for an SVG
// document; and a gzip-compressed document inflated as librsvg's loader inflates one (zlib, the
// library libpng and libxml2 already bring). librsvg loads a data: URL without a fragment as an
// image (<image>, <feImage>) or an included document (<xi:include>), and one with a fragment as a
// document whose element it names, whatever its type (<use>, <feImage>, url() in a property). A
// rewritten document goes back as a base64 data: URL with the header and fragment it had. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::exports {

// A data: URL in its parts.
struct DataUrl {
  std::string_view header;  // between "data:" and the comma, as written, without its ";base64"
  bool base64 = false;
  std::string_view body;    // after the comma, up to its first '#'
  bool fragment = false;    // a '#' follows the body
  // After its last '#', the id of the element a reference names (librsvg splits a reference there);
  // a reference with an empty one names nothing.
  std::string_view fragment_id;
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

// The text of the style sheet a data: URL holds, as librsvg loads one: of type text/css, its bytes
// UTF-8; none when it loads none.
std::optional<std::string> data_style_sheet(const DataUrl& url);

// Whether the bytes begin as a gzip stream does.
bool is_gzip(std::string_view bytes);

// A gzip stream inflated to at most `at_most` bytes: the bytes, or why not.
enum class InflateFailure { Corrupt, TooLarge };
std::expected<std::string, InflateFailure> inflated_gzip(std::string_view bytes, std::size_t at_most);

// The bytes as a gzip stream (zlib's default compression), as a compressed document is written
// again; throws std::bad_alloc when zlib finds no memory.
std::string gzip_compressed(std::string_view bytes);

// How many first bytes is_svg_image reads.
inline constexpr std::size_t kSniffedBytes = 4096;

}  // namespace palisor::exports
