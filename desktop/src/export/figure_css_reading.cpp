#include "export/figure_css_reading.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace palisor::exports {
namespace {

int css_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_css_line_break(char c) { return c == '\n' || c == '\r' || c == '\f'; }

bool is_css_digit(char c) { return c >= '0' && c <= '9'; }

// Appends the character the escape at `at` (a backslash) stands for and gives the index past it:
// up to six hex digits and one white space after them ("\r\n" as one), else the next character;
// an escaped line break stands for nothing. Zero, a surrogate or a code beyond Unicode is U+FFFD.
std::size_t decode_css_escape(std::string_view text, std::size_t at, std::string& out) {
  if (at + 1 >= text.size()) return text.size();
  if (css_hex_value(text[at + 1]) < 0) {
    if (!is_css_line_break(text[at + 1])) out.push_back(text[at + 1]);
    return at + 2;
  }
  std::uint32_t code = 0;
  std::size_t end = at + 1;
  for (; end < text.size() && end < at + 7 && css_hex_value(text[end]) >= 0; ++end) {
    code = code * 16 + static_cast<std::uint32_t>(css_hex_value(text[end]));
  }
  if (end < text.size() && is_css_space(text[end])) {
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    ++end;
  }
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  utf8::append(out, code);
  return end;
}

// The CSS text being read, token by token as far as the question needs.
struct CssCursor {
  std::string_view css;
  std::size_t at = 0;

  bool done() const { return at >= css.size(); }
  bool starts(std::string_view text) const { return css.substr(at, text.size()) == text; }

  // A comment, ended or not.
  void skip_comment() {
    const std::size_t end = css.find("*/", at + 2);
    at = end == std::string_view::npos ? css.size() : end + 2;
  }

  // White space and comments.
  void skip_blank() {
    while (!done()) {
      if (is_css_space(css[at])) {
        ++at;
      } else if (starts("/*")) {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // A string at its opening quote: its decoded value; it ends at its quote or before an unescaped
  // line break.
  std::string string_value() {
    const char quote = css[at++];
    std::string value;
    while (!done() && css[at] != quote && !is_css_line_break(css[at])) {
      if (css[at] == '\\') {
        at = decode_css_escape(css, at, value);
      } else {
        value.push_back(css[at++]);
      }
    }
    if (!done() && css[at] == quote) ++at;
    return value;
  }

  // A string at its opening quote, passed over as the tokenizer passes over it.
  void skip_string() {
    const char quote = css[at++];
    while (!done() && css[at] != quote && !is_css_line_break(css[at])) at += css[at] == '\\' ? 2 : 1;
    if (!done() && css[at] == quote) ++at;
    at = std::min(at, css.size());
  }

  // A name (letters, digits, '-', '_', non-ASCII and escapes), decoded, ASCII in lower case.
  std::string name() {
    std::string value;
    while (!done() && (css[at] == '\\' || is_css_name_character(css[at]))) {
      if (css[at] == '\\') {
        at = decode_css_escape(css, at, value);
      } else {
        value.push_back(css[at++]);
      }
    }
    for (char& c : value) c = ascii_lower(c);
    return value;
  }

  // After "url(": the URL of a url() token or of a url() holding a string, decoded.
  std::string url_value() {
    skip_blank();
    if (!done() && (css[at] == '"' || css[at] == '\'')) return string_value();
    std::string value;
    while (!done() && css[at] != ')') {
      if (css[at] == '\\') {
        at = decode_css_escape(css, at, value);
      } else {
        value.push_back(css[at++]);
      }
    }
    while (!value.empty() && is_css_space(value.back())) value.pop_back();
    return value;
  }

  // Walks on outside comments and strings, handing each other character to `visit`, which answers
  // whether to stop there; false when an escape comes first, which the callers cannot read for sure.
  template <class Visit>
  bool walk(Visit visit) {
    while (!done()) {
      const char c = css[at];
      if (starts("/*")) {
        skip_comment();
      } else if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '\\') {
        return false;
      } else if (visit(c)) {
        return true;
      }
    }
    return true;
  }

  // Reads on to the first of `stops` outside strings, comments and brackets, and leaves the cursor
  // on it (or at the end). False when an escape comes first.
  bool seek(std::string_view stops) {
    int depth = 0;
    return walk([&](char c) {
      if (depth == 0 && stops.find(c) != std::string_view::npos) return true;
      if (c == '(' || c == '[') ++depth;
      if ((c == ')' || c == ']') && depth > 0) --depth;
      ++at;
      return false;
    });
  }

  // From an opening brace to past its closing one; false when it is never closed or holds an escape.
  bool skip_block() {
    int depth = 0;
    bool closed = false;
    return walk([&](char c) {
             ++at;
             if (c == '{') ++depth;
             closed = c == '}' && --depth == 0;
             return closed;
           }) &&
           closed;
  }
};

// The declarations of a rule's block (between its braces), or none when one holds a block.
std::optional<std::vector<CssSheetDeclaration>> block_declarations(std::string_view css, std::size_t begin,
                                                                   std::size_t end) {
  std::vector<CssSheetDeclaration> out;
  CssCursor cursor{css.substr(0, end), begin};
  while (!cursor.done()) {
    const std::size_t start = cursor.at;
    if (!cursor.seek(";{")) return std::nullopt;
    if (!cursor.done() && css[cursor.at] == '{') return std::nullopt;
    const std::size_t stop = cursor.at;
    if (!cursor.done()) ++cursor.at;
    const std::string_view piece = css.substr(start, stop - start);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = css_trimmed(piece.substr(0, colon));
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_css_name_character)) continue;
    std::size_t value_begin = start + colon + 1;
    std::size_t value_end = stop;
    while (value_begin < value_end && is_css_space(css[value_begin])) ++value_begin;
    while (value_end > value_begin && is_css_space(css[value_end - 1])) --value_end;
    CssSheetDeclaration declaration{{name, css.substr(value_begin, value_end - value_begin), false}, value_begin,
                                    value_end};
    const std::string_view value = declaration.declaration.value;
    if (const std::size_t bang = value.rfind('!'); bang != std::string_view::npos &&
                                                   is_css_keyword(value.substr(bang + 1), "important")) {
      declaration.declaration.important = true;
      value_end = value_begin + bang;
      while (value_end > value_begin && is_css_space(css[value_end - 1])) --value_end;
      declaration.value_end = value_end;
      declaration.declaration.value = css.substr(value_begin, value_end - value_begin);
    }
    out.push_back(declaration);
  }
  return out;
}

}  // namespace

bool is_css_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_css_digit(c) || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool css_has_class(std::string_view classes, std::string_view name) {
  while (!classes.empty()) {
    classes = css_trimmed(classes);
    std::size_t end = 0;
    while (end < classes.size() && !is_css_space(classes[end])) ++end;
    if (classes.substr(0, end) == name) return true;
    classes.remove_prefix(end);
  }
  return false;
}

std::string_view css_trimmed(std::string_view text) {
  while (!text.empty() && is_css_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_css_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_css_keyword(std::string_view text, std::string_view keyword) {
  text = css_trimmed(text);
  return text.size() == keyword.size() &&
         std::equal(text.begin(), text.end(), keyword.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

std::vector<std::string> imported_style_sheets(std::string_view css) {
  std::vector<std::string> urls;
  CssCursor cursor{css};
  int depth = 0;
  while (!cursor.done()) {
    const char c = css[cursor.at];
    if (cursor.starts("/*")) {
      cursor.skip_comment();
    } else if (c == '"' || c == '\'') {
      (void)cursor.string_value();
    } else if (c == '\\' || is_css_name_character(c)) {
      // A url() token holds no structure: a "@" or brace in it is part of its URL.
      if (cursor.name() == "url" && !cursor.done() && css[cursor.at] == '(') {
        ++cursor.at;
        (void)cursor.url_value();
      }
    } else if (c == '@') {
      ++cursor.at;
      if (cursor.name() != "import" || depth != 0) continue;
      cursor.skip_blank();
      if (cursor.done()) break;
      if (css[cursor.at] == '"' || css[cursor.at] == '\'') {
        urls.push_back(cursor.string_value());
      } else if (const std::size_t start = cursor.at; cursor.name() == "url" && !cursor.done() &&
                                                         css[cursor.at] == '(') {
        ++cursor.at;
        urls.push_back(cursor.url_value());
      } else if (cursor.at == start) {
        ++cursor.at;
      }
    } else {
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
      ++cursor.at;
    }
  }
  return urls;
}

std::vector<CssUrl> css_urls(std::string_view css) {
  std::vector<CssUrl> urls;
  CssCursor cursor{css};
  while (!cursor.done()) {
    const char c = css[cursor.at];
    if (cursor.starts("/*")) {
      cursor.skip_comment();
    } else if (c == '"' || c == '\'') {
      cursor.skip_string();
    } else if (c == '\\' || is_css_name_character(c)) {
      const std::size_t begin = cursor.at;
      if (cursor.name() != "url" || cursor.done() || css[cursor.at] != '(') continue;
      ++cursor.at;
      cursor.skip_blank();
      const bool string = !cursor.done() && (css[cursor.at] == '"' || css[cursor.at] == '\'');
      std::string url = cursor.url_value();
      if (string) cursor.skip_blank();
      if (cursor.done() || css[cursor.at] != ')') continue;
      urls.push_back(CssUrl{begin, ++cursor.at, std::move(url)});
    } else {
      ++cursor.at;
    }
  }
  return urls;
}

std::optional<std::vector<CssDeclaration>> style_declarations(std::string_view style) {
  if (style.find_first_of("\\\"'&") != std::string_view::npos || style.find("/*") != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<CssDeclaration> out;
  int parens = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= style.size(); ++at) {
    const char c = at < style.size() ? style[at] : ';';
    if (c == '(') ++parens;
    if (c == ')') --parens;
    if (c != ';' || (parens > 0 && at < style.size())) continue;
    const std::string_view piece = css_trimmed(style.substr(start, at - start));
    start = at + 1;
    if (piece.empty()) continue;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    CssDeclaration declaration{css_trimmed(piece.substr(0, colon)), css_trimmed(piece.substr(colon + 1)), false};
    if (declaration.name.empty() ||
        !std::all_of(declaration.name.begin(), declaration.name.end(),
                     [](char n) { return (n >= 'a' && n <= 'z') || n == '-' || is_css_digit(n); })) {
      return std::nullopt;
    }
    if (const std::size_t bang = declaration.value.rfind('!'); bang != std::string_view::npos) {
      if (!is_css_keyword(declaration.value.substr(bang + 1), "important")) return std::nullopt;
      declaration.important = true;
      declaration.value = css_trimmed(declaration.value.substr(0, bang));
    }
    out.push_back(declaration);
  }
  return out;
}

std::optional<CssSheet> read_css_sheet(std::string_view css) {
  CssSheet sheet;
  CssCursor cursor{css};
  while (true) {
    cursor.skip_blank();
    if (cursor.done()) return sheet;
    if (css[cursor.at] == '@') {
      // An at-rule: a statement to its ';', or a block whose rules librsvg does not apply; the
      // custom properties declared in it are noted, as they may or may not hold.
      if (!cursor.seek(";{")) return std::nullopt;
      if (cursor.done()) return sheet;
      if (css[cursor.at] == ';') {
        ++cursor.at;
        continue;
      }
      const std::size_t open = cursor.at;
      if (!cursor.skip_block()) return std::nullopt;
      const std::string_view block = css.substr(open, cursor.at - open);
      for (std::size_t dash = block.find("--"); dash != std::string_view::npos; dash = block.find("--", dash + 2)) {
        std::size_t end = dash + 2;
        while (end < block.size() && is_css_name_character(block[end])) ++end;
        std::size_t colon = end;
        while (colon < block.size() && is_css_space(block[colon])) ++colon;
        if (colon < block.size() && block[colon] == ':') {
          sheet.conditional_custom_properties.push_back(block.substr(dash, end - dash));
        }
      }
      continue;
    }
    const std::size_t prelude = cursor.at;
    if (!cursor.seek("{")) return std::nullopt;
    if (cursor.done()) return sheet;  // a prelude without a block is dropped
    const std::size_t open = cursor.at;
    if (!cursor.skip_block()) return std::nullopt;
    auto declarations = block_declarations(css, open + 1, cursor.at - 1);
    if (!declarations) return std::nullopt;
    sheet.rules.push_back(CssRule{css_trimmed(css.substr(prelude, open - prelude)), std::move(*declarations)});
  }
}

bool mentions_css_var(std::string_view text) {
  for (std::size_t at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
    if (at >= 3 && ascii_lower(text[at - 3]) == 'v' && ascii_lower(text[at - 2]) == 'a' &&
        ascii_lower(text[at - 1]) == 'r') {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<CssVarUse>> css_var_uses(std::string_view value) {
  std::vector<CssVarUse> uses;
  CssCursor cursor{value};
  while (!cursor.done()) {
    const char c = value[cursor.at];
    if (cursor.starts("/*")) {
      cursor.skip_comment();
      continue;
    }
    if (c == '"' || c == '\'') {
      cursor.skip_string();
      continue;
    }
    if (c == '\\') return std::nullopt;
    if (!is_css_name_character(c)) {
      ++cursor.at;
      continue;
    }
    const std::size_t begin = cursor.at;
    while (!cursor.done() && is_css_name_character(value[cursor.at])) ++cursor.at;
    if (cursor.done() || value[cursor.at] != '(' || !is_css_keyword(value.substr(begin, cursor.at - begin), "var")) {
      continue;
    }
    ++cursor.at;
    cursor.skip_blank();
    const std::size_t name = cursor.at;
    while (!cursor.done() && is_css_name_character(value[cursor.at])) ++cursor.at;
    CssVarUse use{begin, 0, value.substr(name, cursor.at - name), std::nullopt};
    if (!use.name.starts_with("--") || use.name.size() < 3) return std::nullopt;
    cursor.skip_blank();
    if (cursor.done()) return std::nullopt;
    if (value[cursor.at] == ',') {
      const std::size_t fallback = ++cursor.at;
      if (!cursor.seek(")") || cursor.done()) return std::nullopt;
      const std::string_view text = value.substr(fallback, cursor.at - fallback);
      if (mentions_css_var(text)) return std::nullopt;
      use.fallback = css_trimmed(text);
    }
    if (cursor.done() || value[cursor.at] != ')') return std::nullopt;
    use.end = ++cursor.at;
    uses.push_back(use);
  }
  return uses;
}

std::optional<double> css_opacity_value(std::string_view text) {
  text = css_trimmed(text);
  bool percent = false;
  if (!text.empty() && text.back() == '%') {
    percent = true;
    text.remove_suffix(1);
  }
  // A CSS number: [+-] digits [. digits] or . digits, with an optional exponent.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = at;
  while (at < text.size() && is_css_digit(text[at])) ++at;
  bool digits = at > whole;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && is_css_digit(text[at])) ++at;
    if (at == fraction) return std::nullopt;
    digits = true;
  }
  if (!digits) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = at;
    while (at < text.size() && is_css_digit(text[at])) ++at;
    if (at == exponent) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (percent) value /= 100;
  return std::clamp(value, 0.0, 1.0);
}

std::vector<std::string_view> css_selector_list(std::string_view selectors) {
  std::vector<std::string_view> out;
  CssCursor cursor{selectors};
  std::size_t start = 0;
  while (true) {
    const bool readable = cursor.seek(",");
    if (!readable) {
      out.push_back(css_trimmed(selectors.substr(start)));  // the matcher reads it as Unknown
      return out;
    }
    out.push_back(css_trimmed(selectors.substr(start, cursor.at - start)));
    if (cursor.done()) return out;
    start = ++cursor.at;
  }
}

}  // namespace palisor::exports
