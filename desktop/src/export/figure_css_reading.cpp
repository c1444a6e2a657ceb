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

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the backslash at `at` begins an escape: any character but a line break follows it (the
// end of the text too, which stands for U+FFFD); before a line break it is a delimiter of its own.
bool is_escape(std::string_view text, std::size_t at) {
  return at + 1 >= text.size() || !is_css_line_break(text[at + 1]);
}

// Appends the character the escape at `at` (a backslash, is_escape) stands for and gives the index
// past it: up to six hex digits and one white space after them ("\r\n" as one), else the next
// character; the end of the text is U+FFFD, as are zero, a surrogate and a code beyond Unicode.
std::size_t decode_css_escape(std::string_view text, std::size_t at, std::string& out) {
  if (at + 1 >= text.size()) {
    utf8::append(out, 0xFFFD);
    return text.size();
  }
  if (css_hex_value(text[at + 1]) < 0) {
    out.push_back(text[at + 1]);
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

// A code point cssparser ends a url token at as a bad URL: a C0 control that is not white space,
// or DEL (U+0000 cannot stand in XML text).
bool is_non_printable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x01 && byte <= 0x08) || byte == 0x0B || (byte >= 0x0E && byte <= 0x1F) || byte == 0x7F;
}

// What follows "url(": a url token, with its URL decoded; a bad URL, which no property takes; or a
// quote after white space, which makes "url(" a function whose argument is a string.
enum class UrlForm { Token, Bad, Function };
struct UrlReading {
  UrlForm form = UrlForm::Token;
  std::string url;
  std::size_t end = 0;  // past the token (its ')' when it has one); for a function, at its '('
};

// The CSS text being read, token by token as far as the question needs, as cssparser 0.28
// (librsvg 2.54's) tokenizes it.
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

  // A string at its opening quote: its decoded value, and what ends it: its quote, the end of the
  // text (still a string) or an unescaped line break (a bad string). An escaped line break ("\r\n"
  // as one) stands for nothing, and so does a backslash that ends the text.
  enum class StringEnd { Quote, Text, LineBreak };
  StringEnd read_string(std::string* value) {
    const char quote = css[at++];
    while (!done() && css[at] != quote) {
      const char c = css[at];
      if (is_css_line_break(c)) return StringEnd::LineBreak;
      if (c != '\\') {
        if (value) value->push_back(c);
        ++at;
      } else if (at + 1 >= css.size()) {
        ++at;
      } else if (is_css_line_break(css[at + 1])) {
        at += css[at + 1] == '\r' && at + 2 < css.size() && css[at + 2] == '\n' ? 3 : 2;
      } else if (value) {
        at = decode_css_escape(css, at, *value);
      } else {
        std::string ignored;
        at = decode_css_escape(css, at, ignored);
      }
    }
    if (done()) return StringEnd::Text;
    ++at;
    return StringEnd::Quote;
  }

  // Whether a string (of either end but a line break) was read, its value into `value`.
  bool read_good_string(std::string* value) { return read_string(value) != StringEnd::LineBreak; }

  void skip_string() { (void)read_string(nullptr); }

  // Whether a name character or an escape stands here: the start of a run that is one token's
  // name (an identifier, a number's unit, a hash's or an at-rule's name).
  bool at_name() const {
    return !done() && (is_css_name_character(css[at]) || (css[at] == '\\' && is_escape(css, at)));
  }

  // A name (letters, digits, '-', '_', non-ASCII and escapes), decoded; it ends before a backslash
  // that escapes nothing.
  std::string raw_name() {
    std::string value;
    while (!done()) {
      if (css[at] == '\\' && is_escape(css, at)) {
        at = decode_css_escape(css, at, value);
      } else if (is_css_name_character(css[at])) {
        value.push_back(css[at++]);
      } else {
        break;
      }
    }
    return value;
  }

  // A name, decoded, ASCII in lower case, as keywords are compared.
  std::string name() {
    std::string value = raw_name();
    for (char& c : value) c = ascii_lower(c);
    return value;
  }

  // After "url(" (the cursor past its '('): what the tokenizer reads there.
  UrlReading url_token() {
    UrlReading reading;
    std::size_t start = at;
    while (start < css.size() && is_css_space(css[start])) ++start;
    if (start < css.size() && (css[start] == '"' || css[start] == '\'')) {
      reading.form = UrlForm::Function;
      reading.end = at - 1;
      return reading;
    }
    at = start;
    // The rest of a bad URL, to its ')': an escaped ')' or '\' does not end it.
    const auto bad = [&] {
      while (!done() && css[at] != ')') {
        const bool escaped = css[at] == '\\' && at + 1 < css.size() && (css[at + 1] == ')' || css[at + 1] == '\\');
        at += escaped ? 2 : 1;
      }
      reading.form = UrlForm::Bad;
      reading.url.clear();
      reading.end = std::min(at + 1, css.size());
      return reading;
    };
    while (!done()) {
      const char c = css[at];
      if (c == ')') {
        reading.end = at + 1;
        return reading;
      }
      if (is_css_space(c)) {
        // White space ends the URL: only more of it may come before the ')'.
        while (!done() && is_css_space(css[at])) ++at;
        if (done() || css[at] == ')') {
          reading.end = std::min(at + 1, css.size());
          return reading;
        }
        ++at;  // taken before the rest is read: "url(a \\)" ends at its ')'
        return bad();
      }
      if (is_non_printable(c) || c == '"' || c == '\'' || c == '(') return bad();
      if (c == '\\') {
        if (!is_escape(css, at)) {
          ++at;
          return bad();
        }
        at = decode_css_escape(css, at, reading.url);
      } else {
        reading.url.push_back(c);
        ++at;
      }
    }
    reading.end = css.size();  // a url token the text's end closes
    return reading;
  }

  // At a name's start: passes over the name, and over the url token it opens when it is "url" (in
  // any case, escapes read) before '(' and not a hash's or an at-rule's name ("#url(", "@url(");
  // answers what the url token holds, or none (the cursor at the '(' of a url() that holds a
  // string).
  std::optional<UrlReading> skip_name() {
    const bool may_open_url = at == 0 || (css[at - 1] != '#' && css[at - 1] != '@');
    if (name() != "url" || !may_open_url || done() || css[at] != '(') return std::nullopt;
    ++at;
    UrlReading url = url_token();
    at = url.end;
    return url;
  }

  // The token here when its characters hold no structure (a comment, a string, a name, a url
  // token), passed over; false for any other character, which the caller reads.
  bool skip_token() {
    if (starts("/*")) {
      skip_comment();
    } else if (css[at] == '"' || css[at] == '\'') {
      skip_string();
    } else if (at_name()) {
      (void)skip_name();
    } else {
      return false;
    }
    return true;
  }

  // Walks on outside comments, strings, names and url tokens, handing each other character to
  // `visit`, which answers whether to stop there.
  template <class Visit>
  void walk(Visit visit) {
    while (!done()) {
      if (skip_token()) continue;
      if (visit(css[at])) return;
    }
  }

  // Keeps `closers` (the closing brackets of the blocks open, innermost last) as the character
  // opens or closes a block, as cssparser reads blocks: (), [] and {} each end at their own
  // closing bracket only; any other inside them is part of the block.
  static void track_block(char c, std::string& closers) {
    if (c == '(') {
      closers.push_back(')');
    } else if (c == '[') {
      closers.push_back(']');
    } else if (c == '{') {
      closers.push_back('}');
    } else if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
    }
  }

  // Reads on to the first of `stops` outside strings, comments, url tokens and blocks, and leaves
  // the cursor on it (or at the end).
  void seek(std::string_view stops) {
    std::string closers;
    walk([&](char c) {
      if (closers.empty() && stops.find(c) != std::string_view::npos) return true;
      track_block(c, closers);
      ++at;
      return false;
    });
  }

  // From an opening brace past its closing one, or to the end of the text, which closes it too;
  // answers whether its brace closed it.
  bool skip_block() {
    std::string closers;
    bool closed = false;
    walk([&](char c) {
      ++at;
      track_block(c, closers);
      closed = closers.empty();
      return closed;
    });
    return closed;
  }
};

// The text as it stands, or its decoded form kept in `names` where escapes make them differ.
std::string_view kept_name(std::string_view written, std::string decoded, std::deque<std::string>& names) {
  if (decoded == written) return written;
  return names.emplace_back(std::move(decoded));
}

// The declarations of a declaration list (a rule's block between its braces, a style attribute),
// or none when one holds a block. A declaration is a name, blanks, ':' and its value; its name is
// read with its escapes (`names` keeps a decoded one), its value left as written.
std::optional<std::vector<CssSheetDeclaration>> block_declarations(std::string_view css, std::size_t begin,
                                                                   std::size_t end, std::deque<std::string>& names) {
  std::vector<CssSheetDeclaration> out;
  CssCursor cursor{css.substr(0, end), begin};
  while (!cursor.done()) {
    const std::size_t start = cursor.at;
    cursor.seek(";{");
    if (!cursor.done() && css[cursor.at] == '{') return std::nullopt;
    const std::size_t stop = cursor.at;
    if (!cursor.done()) ++cursor.at;
    CssCursor piece{css.substr(0, stop), start};
    piece.skip_blank();
    if (!css_ident_starts(piece.css, piece.at)) continue;
    const std::size_t name_begin = piece.at;
    std::string decoded = piece.raw_name();
    const std::string_view written = css.substr(name_begin, piece.at - name_begin);
    piece.skip_blank();
    if (piece.done() || css[piece.at] != ':') continue;
    std::size_t value_begin = piece.at + 1;
    std::size_t value_end = stop;
    while (value_begin < value_end && is_css_space(css[value_begin])) ++value_begin;
    while (value_end > value_begin && is_css_space(css[value_end - 1])) --value_end;
    CssSheetDeclaration declaration{{kept_name(written, std::move(decoded), names),
                                     css.substr(value_begin, value_end - value_begin), false},
                                    value_begin, value_end};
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

bool css_ident_starts(std::string_view text, std::size_t at) {
  const auto starts_name = [&](std::size_t i) {
    if (i >= text.size()) return false;
    const char c = text[i];
    return is_ascii_letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80 || (c == '\\' && is_escape(text, i));
  };
  if (at < text.size() && text[at] == '-') return starts_name(at + 1) || (at + 1 < text.size() && text[at + 1] == '-');
  return starts_name(at);
}

CssName css_name_at(std::string_view text, std::size_t at) {
  CssCursor cursor{text, at};
  std::string value = cursor.raw_name();
  return CssName{std::move(value), cursor.at};
}

std::optional<std::string> css_leading_ident(std::string_view text) {
  CssCursor cursor{text};
  cursor.skip_blank();
  if (!css_ident_starts(text, cursor.at)) return std::nullopt;
  std::string name = cursor.raw_name();
  // A name before '(' is a function's (or a url token's), no identifier.
  if (!cursor.done() && text[cursor.at] == '(') return std::nullopt;
  return name;
}

std::vector<std::string> imported_style_sheets(std::string_view css) {
  std::vector<std::string> urls;
  CssCursor cursor{css};
  std::string closers;  // the blocks open: an @import inside one is none
  while (!cursor.done()) {
    const char c = css[cursor.at];
    if (c == '@' && cursor.at + 1 < css.size() && css_ident_starts(css, cursor.at + 1)) {
      ++cursor.at;
      if (cursor.name() != "import" || !closers.empty()) continue;
      // What @import takes, as librsvg asks it: a string, a url token, or url() holding a string.
      cursor.skip_blank();
      if (cursor.done()) break;
      if (css[cursor.at] == '"' || css[cursor.at] == '\'') {
        std::string url;
        if (cursor.read_good_string(&url)) urls.push_back(std::move(url));
      } else if (cursor.at_name()) {
        if (auto url = cursor.skip_name(); url && url->form == UrlForm::Token) {
          urls.push_back(std::move(url->url));
        } else if (url && url->form == UrlForm::Function) {
          ++cursor.at;
          cursor.skip_blank();
          std::string text;
          if (!cursor.done() && cursor.read_good_string(&text)) {
            cursor.skip_blank();
            if (cursor.done() || css[cursor.at] == ')') urls.push_back(std::move(text));
          }
        }
      }
    } else if (!cursor.skip_token()) {
      CssCursor::track_block(c, closers);
      ++cursor.at;
    }
  }
  return urls;
}

std::vector<CssUrl> css_urls(std::string_view css) {
  std::vector<CssUrl> urls;
  CssCursor cursor{css};
  while (!cursor.done()) {
    if (!cursor.at_name()) {
      if (!cursor.skip_token()) ++cursor.at;
      continue;
    }
    const std::size_t begin = cursor.at;
    auto url = cursor.skip_name();
    if (!url || url->form == UrlForm::Bad) continue;  // a bad URL is no reference: the property is dropped
    if (url->form == UrlForm::Token) {
      urls.push_back(CssUrl{begin, cursor.at, std::move(url->url)});
      continue;
    }
    // url() holding a string: only blanks may follow the string, to the ')' or the text's end.
    ++cursor.at;
    cursor.skip_blank();
    std::string text;
    if (cursor.done() || !cursor.read_good_string(&text)) continue;
    cursor.skip_blank();
    if (cursor.done()) {
      urls.push_back(CssUrl{begin, css.size(), std::move(text)});
    } else if (css[cursor.at] == ')') {
      urls.push_back(CssUrl{begin, ++cursor.at, std::move(text)});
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
      cursor.seek(";{");
      if (cursor.done()) return sheet;
      if (css[cursor.at] == ';') {
        ++cursor.at;
        continue;
      }
      const std::size_t open = cursor.at;
      cursor.skip_block();
      // Each name that a ':' follows and that reads (its escapes decoded) as a custom property's.
      CssCursor block{css.substr(0, cursor.at), open};
      while (!block.done()) {
        if (!block.at_name()) {
          if (!block.skip_token()) ++block.at;
          continue;
        }
        const std::size_t begin = block.at;
        std::string name = block.raw_name();
        const std::string_view written = css.substr(begin, block.at - begin);
        std::size_t colon = block.at;
        while (colon < block.css.size() && is_css_space(css[colon])) ++colon;
        if (name.size() > 2 && name.starts_with("--") && colon < block.css.size() && css[colon] == ':') {
          sheet.conditional_custom_properties.push_back(kept_name(written, std::move(name), sheet.names));
        }
      }
      continue;
    }
    const std::size_t prelude = cursor.at;
    cursor.seek("{");
    if (cursor.done()) return sheet;  // a prelude without a block is dropped
    const std::size_t open = cursor.at;
    const bool closed = cursor.skip_block();
    auto declarations = block_declarations(css, open + 1, closed ? cursor.at - 1 : cursor.at, sheet.names);
    if (!declarations) return std::nullopt;
    sheet.rules.push_back(CssRule{css_trimmed(css.substr(prelude, open - prelude)), std::move(*declarations)});
  }
}

std::optional<std::string> css_value_closers(std::string_view value) {
  // A backslash that ends the value escapes what is written after it.
  const std::size_t last = value.find_last_not_of('\\');
  if ((value.size() - (last == std::string_view::npos ? 0 : last + 1)) % 2 == 1) return std::nullopt;
  std::string open;  // the brackets open, innermost last
  CssCursor cursor{value};
  while (!cursor.done()) {
    const char c = value[cursor.at];
    if (cursor.starts("/*")) {
      if (value.find("*/", cursor.at + 2) == std::string_view::npos) return std::nullopt;
      cursor.skip_comment();
    } else if (c == '"' || c == '\'') {
      if (cursor.read_string(nullptr) != CssCursor::StringEnd::Quote) return std::nullopt;
    } else if (cursor.at_name()) {
      const auto url = cursor.skip_name();
      if (url && url->form != UrlForm::Function && value[cursor.at - 1] != ')') return std::nullopt;
    } else {
      if (c == '{' || c == '}' || c == '\\' || (open.empty() && (c == ';' || c == '!'))) return std::nullopt;
      if (c == '(' || c == '[') open.push_back(c == '(' ? ')' : ']');
      if (c == ')' || c == ']') {
        if (open.empty() || open.back() != c) return std::nullopt;
        open.pop_back();
      }
      ++cursor.at;
    }
  }
  std::reverse(open.begin(), open.end());
  return open;
}

std::optional<CssDeclarationList> css_declaration_list(std::string_view text) {
  CssDeclarationList list;
  auto declarations = block_declarations(text, 0, text.size(), list.names);
  if (!declarations) return std::nullopt;
  list.declarations.reserve(declarations->size());
  for (const CssSheetDeclaration& d : *declarations) list.declarations.push_back(d.declaration);
  return list;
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
      cursor.seek(")");
      if (cursor.done()) return std::nullopt;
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
    cursor.seek(",");
    out.push_back(css_trimmed(selectors.substr(start, cursor.at - start)));
    if (cursor.done()) return out;
    start = ++cursor.at;
  }
}

}  // namespace palisor::exports
