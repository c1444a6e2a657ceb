#include "export/figure_shadow_attributes.hpp"

#include "export/figure_css_reading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace palisor::exports {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the CSS number token that starts at `at` ends ([+-] digits [. digits] or [+-] . digits, an
// exponent after); npos where none starts there.
std::size_t number_end(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  bool digits = at > whole;
  if (at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1])) {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    digits = true;
  }
  if (!digits) return std::string_view::npos;
  // An exponent only where digits follow its 'e' and sign; else the 'e' begins a unit.
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && is_digit(text[exponent])) {
      at = exponent;
      while (at < text.size() && is_digit(text[at])) ++at;
    }
  }
  return at;
}

// The value of a number token; past double precision an infinity, or 0 below it, as cssparser
// reads it. Independent of the locale.
double number_value(std::string_view token) {
  if (token.front() == '+') token.remove_prefix(1);
  double value = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), value).ec != std::errc::result_out_of_range) {
    return value;
  }
  // Where its first significant digit stands, as a power of ten, decides which.
  const std::size_t e = token.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    for (char c : token.substr(e + 1)) {
      if (is_digit(c)) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    }
    if (token.substr(e + 1).starts_with('-')) exponent = -exponent;
  }
  const std::size_t start = token.front() == '-' ? 1 : 0;
  const std::string_view mantissa = token.substr(start, e == std::string_view::npos ? token.npos : e - start);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  const long place = first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
  if (place + exponent <= 0) return 0;
  return token.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// What reading one value answers: the text to write, not given, or the value librsvg reads otherwise.
enum class Read { Value, NotGiven, Otherwise };
struct ReadValue {
  Read read = Read::NotGiven;
  std::string text;
};

bool equal_in_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// librsvg reads a number in single precision and refuses one that is not finite there.
bool single_precision(double value) { return std::abs(value) <= std::numeric_limits<float>::max(); }

// A <number>, white space around it.
ReadValue read_offset(std::string_view value) {
  const std::string_view text = css_trimmed(value);
  const std::size_t end = number_end(text, 0);
  if (end != text.size()) return {};
  if (!single_precision(number_value(text))) return {Read::Otherwise, {}};
  return {Read::Value, std::string(text)};
}

// One or two <number>s, apart by white space, a comma or the second's sign; a negative one
// disables the blur that way (0).
ReadValue read_deviation(std::string_view value) {
  const std::string_view text = css_trimmed(value);
  std::string out;
  std::size_t at = 0;
  for (int part = 0; part < 2; ++part) {
    const std::size_t end = number_end(text, at);
    if (end == std::string_view::npos) return {};
    const std::string_view number = text.substr(at, end - at);
    const double deviation = number_value(number);
    if (!single_precision(deviation)) return {Read::Otherwise, {}};
    if (part == 1) out += ' ';
    out += deviation < 0 ? std::string_view("0") : number;
    at = end;
    if (at == text.size()) return {Read::Value, std::move(out)};
    if (part == 1) return {};
    const std::size_t gap = at;
    while (at < text.size() && is_css_space(text[at])) ++at;
    if (at < text.size() && text[at] == ',') {
      ++at;
      while (at < text.size() && is_css_space(text[at])) ++at;
    } else if (at == gap && text[at] != '+' && text[at] != '-') {
      return {};
    }
  }
  return {};
}

// A <length-percentage>: a number alone (user units), with '%' or a unit librsvg knows; a negative
// width or height makes the primitive's result transparent, as a width of 0 does.
ReadValue read_region(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 8> kUnits = {"px", "in", "cm", "mm", "pt", "pc", "em", "ex"};
  const std::string_view text = css_trimmed(value);
  const std::size_t end = number_end(text, 0);
  if (end == std::string_view::npos) {
    // calc() and its kin are lengths to a browser and no number to librsvg.
    const std::size_t open = text.find('(');
    const bool function = open != std::string_view::npos && open > 0 &&
                          std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open),
                                      [](char c) { return is_css_name_character(c); });
    return {function ? Read::Otherwise : Read::NotGiven, {}};
  }
  const std::string_view unit = text.substr(end);
  const bool known = unit.empty() || unit == "%" || std::any_of(kUnits.begin(), kUnits.end(), [&](std::string_view u) {
                       return equal_in_any_case(unit, u);
                     });
  if (!known) {
    // A unit this program does not know (vw, rem, …), which a browser may: not sure.
    const bool ident = !unit.empty() && std::all_of(unit.begin(), unit.end(), is_css_name_character) &&
                       css_ident_starts(unit, 0);
    return {ident ? Read::Otherwise : Read::NotGiven, {}};
  }
  const double number = number_value(text.substr(0, end));
  if (!single_precision(number)) return {Read::Otherwise, {}};
  if (number < 0 && (name == "width" || name == "height")) return {Read::Value, "0"};
  return {Read::Value, std::string(text)};
}

const ShadowAttribute* table_row(std::string_view name) {
  const auto row = std::find_if(kShadowAttributes.begin(), kShadowAttributes.end(),
                                [&](const ShadowAttribute& a) { return a.name == name; });
  return row == kShadowAttributes.end() ? nullptr : &*row;
}

constexpr std::array<std::string_view, 6> kStandardInputs = {"SourceGraphic",   "SourceAlpha", "BackgroundImage",
                                                             "BackgroundAlpha", "FillPaint",   "StrokePaint"};

// Whether librsvg reads `in` as a standard input: one of their names in any case.
bool librsvg_standard_input(std::string_view in) {
  return std::any_of(kStandardInputs.begin(), kStandardInputs.end(),
                     [&](std::string_view standard) { return equal_in_any_case(in, standard); });
}

// Whether `in` is a standard input as Filter Effects names one (case matters).
bool is_standard_input(std::string_view in) {
  return std::find(kStandardInputs.begin(), kStandardInputs.end(), in) != kStandardInputs.end();
}

}  // namespace

bool shadow_attribute_copied(std::string_view name) { return table_row(name) == nullptr; }

std::expected<ShadowGeometry, std::string_view> read_shadow_geometry(std::span<const ShadowAttributeValue> attributes) {
  ShadowGeometry geometry;
  for (const ShadowAttributeValue& attribute : attributes) {
    const ShadowAttribute* row = table_row(attribute.name);
    if (!row) continue;
    ReadValue value;
    std::string* into = nullptr;
    switch (row->reading) {
      case ShadowAttributeReading::Offset:
        value = read_offset(attribute.value);
        into = attribute.name == "dx" ? &geometry.dx : &geometry.dy;
        break;
      case ShadowAttributeReading::Deviation:
        value = read_deviation(attribute.value);
        into = &geometry.std_deviation;
        break;
      case ShadowAttributeReading::Region: {
        value = read_region(attribute.name, attribute.value);
        const auto side = std::find(kShadowRegion.begin(), kShadowRegion.end(), attribute.name);
        auto& region = geometry.region[static_cast<std::size_t>(side - kShadowRegion.begin())];
        if (value.read == Read::Value) region = std::move(value.text);
        if (value.read == Read::NotGiven) region.reset();
        break;
      }
      default:
        continue;
    }
    if (value.read == Read::Otherwise) return std::unexpected(row->name);
    if (into) *into = value.read == Read::Value ? std::move(value.text) : std::string("2");
  }
  return geometry;
}

std::optional<std::string> librsvg_result_name(std::string_view result) {
  auto name = css_leading_ident(result);
  if (!name) return std::nullopt;
  for (std::string_view wide : {"initial", "inherit", "unset", "default"}) {
    if (is_css_keyword(*name, wide)) return std::nullopt;
  }
  if (librsvg_standard_input(*name)) return std::nullopt;
  return name;
}

std::expected<ShadowInput, std::string_view> read_shadow_input(std::optional<std::string_view> in,
                                                               const std::function<bool(std::string_view)>& earlier) {
  if (!in || in->empty()) return ShadowInput::Previous;
  if (is_standard_input(*in)) return ShadowInput::Standard;
  if (!earlier(*in)) return ShadowInput::Previous;
  if (!librsvg_result_name(*in)) return std::unexpected(std::string_view("in"));
  return ShadowInput::Named;
}

}  // namespace palisor::exports
