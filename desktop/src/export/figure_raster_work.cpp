#include "export/figure_raster_work.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace palisor::exports {
namespace {

// Stands for a decoded character outside ASCII: no word searched for holds one.
constexpr char kNotAscii = '\x80';

// The embedded image types whose bytes are pixels, never a document with layers of its own.
constexpr std::array<std::string_view, 5> kRasterImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                               "image/bmp"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char from_code_point(std::uint64_t code) { return code < 0x80 ? static_cast<char>(code) : kNotAscii; }

// The text with its numeric character references ("&#102;", "&#x66;") replaced by the
// characters they stand for, as the XML reader sees attribute values and style sheets.
std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 2 < text.size() && text[i + 1] == '#') {
      const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
      std::size_t at = i + (hex ? 3 : 2);
      std::uint64_t code = 0;
      std::size_t digits = 0;
      for (; at < text.size(); ++at, ++digits) {
        const int value = hex ? hex_value(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
        if (value < 0) break;
        if (code < 0x110000) code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(value);
      }
      if (digits > 0 && at < text.size() && text[at] == ';') {
        out.push_back(from_code_point(code));
        i = at;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces the CSS escapes of `text` ("\66", "\000066 ", "\f") by the characters they stand for
// and lower-cases it, in place (an escape is never shorter than its character): CSS matches
// property names without regard to ASCII case, so no spelling in capitals may go unseen.
void decode_css_escapes_lowered(std::string& text) {
  std::size_t put = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      text[put++] = ascii_lower(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (hex_value(text[i + 1]) < 0) {
      // An escaped line break continues a string; any other character stands for itself.
      if (text[i + 1] != '\n' && text[i + 1] != '\r' && text[i + 1] != '\f') text[put++] = ascii_lower(text[i + 1]);
      ++i;
      continue;
    }
    std::uint64_t code = 0;
    std::size_t at = i + 1;
    for (; at < text.size() && at < i + 7 && hex_value(text[at]) >= 0; ++at) {
      code = code * 16 + static_cast<std::uint64_t>(hex_value(text[at]));
    }
    // One white space character after the digits belongs to the escape ("\r\n" counts as one).
    if (at < text.size() && is_space(text[at])) {
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      ++at;
    }
    text[put++] = ascii_lower(from_code_point(code));
    i = at - 1;
  }
  text.resize(put);
}

// Whether the "data:" at `at` begins a reference (an href value or a CSS url()), not a text.
bool begins_reference(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && (is_space(text[end - 1]) || text[end - 1] == '"' || text[end - 1] == '\'')) --end;
  if (text.substr(0, end).ends_with("url(")) return true;
  if (end == 0 || text[end - 1] != '=') return false;
  --end;
  while (end > 0 && is_space(text[end - 1])) --end;
  return text.substr(0, end).ends_with("href");
}

// Whether a reference embeds anything but a raster image: a style sheet, or a document that
// librsvg draws with layers of its own (an SVG, or a type it tells from the bytes).
bool embeds_document(std::string_view text) {
  constexpr std::string_view kScheme = "data:";
  for (std::size_t at = text.find(kScheme); at != std::string_view::npos; at = text.find(kScheme, at + 1)) {
    if (!begins_reference(text, at)) continue;
    std::size_t start = at + kScheme.size();
    while (start < text.size() && is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != ';' && text[end] != ',' && !is_space(text[end])) ++end;
    const std::string_view type = text.substr(start, end - start);
    bool raster = false;
    for (std::string_view known : kRasterImageTypes) raster = raster || type == known;
    if (!raster) return true;
  }
  return false;
}

}  // namespace

FigureLayers read_figure_layers(std::string_view svg) {
  std::string text = decode_character_references(svg);
  decode_css_escapes_lowered(text);
  const std::string_view view = text;
  FigureLayers layers;
  layers.filters = view.find("filter") != std::string_view::npos;
  layers.masks = view.find("mask") != std::string_view::npos;
  for (std::size_t at = view.find('<'); at != std::string_view::npos; at = view.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < view.size() && !is_space(view[end]) && view[end] != '/' && view[end] != '>' && view[end] != '<') ++end;
    std::string_view name = view.substr(at + 1, end - at - 1);
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == "mask") ++layers.mask_elements;
  }
  constexpr std::string_view kResult = "result";
  for (std::size_t at = view.find(kResult); at != std::string_view::npos; at = view.find(kResult, at + 1)) {
    std::size_t next = at + kResult.size();
    while (next < view.size() && is_space(view[next])) ++next;
    if (next < view.size() && view[next] == '=') ++layers.named_results;
  }
  // An entity's text is repeated wherever it is referenced, and a linked or imported style sheet
  // or an embedded document is not in the text at all.
  layers.uncounted = view.find("<!entity") != std::string_view::npos ||
                     view.find("xml-stylesheet") != std::string_view::npos ||
                     view.find("@import") != std::string_view::npos || embeds_document(view);
  return layers;
}

std::uint64_t layer_surfaces(const FigureLayers& layers) {
  if (layers.uncounted) return kUncountedLayerSurfaces;
  std::uint64_t surfaces = 0;
  if (layers.filters) surfaces += kFilterWorkSurfaces + layers.named_results;
  if (layers.masks) surfaces += kMaskWorkSurfaces + layers.mask_elements;
  return surfaces;
}

}  // namespace palisor::exports
