#include "export/figure_markup_check.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_url_reading.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

namespace palisor::exports {
namespace {

bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed_markup(std::string_view text) {
  while (!text.empty() && is_markup_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_markup_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowered_markup(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// Whether a root width or height attribute is negative or cannot be read as a length: librsvg
// drops such a value and reads the side as absent, so the figure's parser has no size for it.
// Absent, "auto" and the font-relative units em and ex are sizes librsvg reads itself.
bool size_attribute_unreadable(std::string_view attribute) {
  const std::string value = lowered_markup(trimmed_markup(attribute));
  if (value.empty() || value == "auto") return false;
  std::size_t start = value.front() == '+' ? 1 : 0;
  double number = 0;
  const auto [end, error] = std::from_chars(value.data() + start, value.data() + value.size(), number);
  if (error != std::errc() || !std::isfinite(number) || number < 0) return true;
  const std::string_view unit = trimmed_markup(std::string_view(end, value.data() + value.size()));
  constexpr std::string_view kUnits[] = {"", "px", "pt", "pc", "in", "cm", "mm", "%", "em", "ex"};
  return std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits);
}

// The href pseudo-attribute of an xml-stylesheet instruction's data, or none.
std::optional<std::string_view> stylesheet_href(std::string_view data) {
  for (std::size_t at = data.find("href"); at != std::string_view::npos; at = data.find("href", at + 4)) {
    if (at > 0 && !is_markup_space(data[at - 1])) continue;
    std::size_t next = at + 4;
    while (next < data.size() && is_markup_space(data[next])) ++next;
    if (next >= data.size() || data[next] != '=') continue;
    ++next;
    while (next < data.size() && is_markup_space(data[next])) ++next;
    if (next >= data.size() || (data[next] != '"' && data[next] != '\'')) continue;
    const std::size_t close = data.find(data[next], next + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return data.substr(next + 1, close - next - 1);
  }
  return std::nullopt;
}

// The markup handed to the reader piece by piece, whatever its length.
struct MarkupSource {
  std::string_view rest;
};

int read_markup_piece(void* context, char* buffer, int length) {
  auto* source = static_cast<MarkupSource*>(context);
  const std::size_t count = std::min(source->rest.size(), static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(buffer, source->rest.data(), count);
  source->rest.remove_prefix(count);
  return static_cast<int>(count);
}

// The reader's complaints are its own; a document it cannot read fails librsvg's parse, which
// reports it.
void ignore_markup_error(void*, xmlErrorPtr) {}

}  // namespace

FigureMarkup read_figure_markup(std::string_view svg) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  FigureMarkup markup;
  MarkupSource source{svg};
  xmlTextReaderPtr reader = xmlReaderForIO(read_markup_piece, nullptr, &source, nullptr, nullptr,
                                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader == nullptr) return markup;
  xmlTextReaderSetStructuredErrorHandler(reader, ignore_markup_error, nullptr);
  auto found = [&](OutsideStyleSheet outside) {
    if (markup.outside == OutsideStyleSheet::None) markup.outside = outside;
  };
  // librsvg builds a style element's sheet from its own text and CDATA alone, whatever elements
  // stand inside it.
  int style_depth = -1;
  std::string style_text;
  while (markup.outside == OutsideStyleSheet::None && xmlTextReaderRead(reader) == 1) {
    const int depth = xmlTextReaderDepth(reader);
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT: {
        const std::string_view name = text_of(xmlTextReaderConstLocalName(reader));
        if (depth == 0 && name == "svg") {
          for (const char* side : {"width", "height"}) {
            xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(side));
            if (value != nullptr && size_attribute_unreadable(text_of(value))) markup.size_unreadable = true;
            xmlFree(value);
          }
        }
        if (name == "style" && style_depth < 0 && xmlTextReaderIsEmptyElement(reader) == 0) {
          style_depth = depth;
          style_text.clear();
        }
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (style_depth >= 0 && depth == style_depth + 1) style_text += text_of(xmlTextReaderConstValue(reader));
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if (style_depth >= 0 && depth == style_depth) {
          style_depth = -1;
          for (const std::string& url : imported_style_sheets(style_text)) {
            if (!is_data_url(url)) found(OutsideStyleSheet::Imported);
          }
          std::string().swap(style_text);
        }
        break;
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        if (lowered_markup(text_of(xmlTextReaderConstName(reader))) == "xml-stylesheet") {
          const auto href = stylesheet_href(text_of(xmlTextReaderConstValue(reader)));
          if (href && !is_data_url(*href)) found(OutsideStyleSheet::Linked);
        }
        break;
      default:
        break;
    }
  }
  xmlFreeTextReader(reader);
  return markup;
}

std::optional<std::string> outside_style_sheet_refusal(OutsideStyleSheet outside) {
  switch (outside) {
    case OutsideStyleSheet::None:
      return std::nullopt;
    case OutsideStyleSheet::Linked:
      return "the figure's SVG links a style sheet from outside the figure (an xml-stylesheet instruction), which "
             "figure export does not load: a figure is drawn from its own text alone; nothing was written";
    case OutsideStyleSheet::Imported:
      return "the figure's SVG imports a style sheet from outside the figure (@import), which figure export does not "
             "load: a figure is drawn from its own text alone; nothing was written";
  }
  return std::nullopt;
}

}  // namespace palisor::exports
