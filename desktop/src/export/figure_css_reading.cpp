#include "export/figure_css_reading.hpp"

#include "platform/text/utf8.hpp"

#include <cstdint>

namespace palisor::exports {
namespace {

int css_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_css_line_break(char c) { return c == '\n' || c == '\r' || c == '\f'; }

bool is_css_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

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
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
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
};

}  // namespace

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

}  // namespace palisor::exports
