// The CSS of a figure read as librsvg's CSS parser (cssparser 0.28) tokenizes it, for what figure
// export asks of it: the style sheets an "@import" rule names, the declarations of a style
// attribute, the rules of a style sheet with where each value lies, where a value uses var(),
// where each url() lies and what it names, an opacity's number, a selector list's selectors
// (export/figure_css_selectors matches them). Comments, strings and url tokens hold no rule; an
// escape is read as the character it stands for (a name's escapes decoded, a value's left as
// written, which librsvg reads the same); a bad URL is no reference; a block ends at its own
// closing bracket or at the text's end, as cssparser ends one. Where the reading cannot be sure of
// the text (a rule inside a rule's declarations) it says so rather than guess.
// Pure functions, safe from any thread; linear in the text's length.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// CSS white space: space, tab, line feed, carriage return, form feed.
bool is_css_space(char c);
// A character of a CSS name: a letter, a digit, '-', '_' or any non-ASCII byte.
bool is_css_name_character(char c);
// The character in ASCII lower case, as CSS keywords, URL schemes and MIME types are compared.
char ascii_lower(char c);
// The text without the CSS white space around it.
std::string_view css_trimmed(std::string_view text);
// Whether an identifier starts at `at`: a letter, '_', a non-ASCII byte or an escape, or '-' before
// one of them or another '-' ("-a", "--x"; never a digit, "-5", ".5" or "#1").
bool css_ident_starts(std::string_view text, std::size_t at);

// A name (letters, digits, '-', '_', non-ASCII bytes and escapes) read from `at`: its characters,
// escapes decoded, and where it ends.
struct CssName {
  std::string value;
  std::size_t end = 0;
};
CssName css_name_at(std::string_view text, std::size_t at);

// The text's first token (after blanks) when it is an identifier, decoded: what librsvg reads as a
// name (a filter result, an input) from the attribute, whatever follows it. None for a number, a
// string, a function, nothing.
std::optional<std::string> css_leading_ident(std::string_view text);

// Whether a class attribute's white-space-separated list holds the class `name`.
bool css_has_class(std::string_view classes, std::string_view name);
// Whether the text, trimmed, is the keyword (given in lower case) in any ASCII case.
bool is_css_keyword(std::string_view text, std::string_view keyword);

// The URL of every "@import" rule at the style sheet's top level (a string or a url(), decoded),
// in their order; a rule that names no URL loads nothing and is left out.
std::vector<std::string> imported_style_sheets(std::string_view css);

// One declaration: its name, its value without "!important", and whether it was important.
struct CssDeclaration {
  std::string_view name;
  std::string_view value;
  bool important = false;
};

// The declarations of a style attribute, or none when the reading cannot be sure of them
// (comments, escapes, strings, entity references left in the value, a name not in lower case).
std::optional<std::vector<CssDeclaration>> style_declarations(std::string_view style);

// A declaration of a style sheet, with where its value lies in the sheet's text.
struct CssSheetDeclaration {
  CssDeclaration declaration;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// A rule of a style sheet's top level: its selector list as written and its declarations in order.
struct CssRule {
  std::string_view selectors;
  std::vector<CssSheetDeclaration> declarations;
};

struct CssSheet {
  std::vector<CssRule> rules;
  // Custom properties declared inside an at-rule's block (@media, @supports, …), which may or may
  // not apply: the names, decoded.
  std::vector<std::string_view> conditional_custom_properties;
  // The names escapes spell otherwise than they are written, decoded: the views above see them
  // here (a deque keeps them in place as the sheet is moved), the others the sheet's text.
  std::deque<std::string> names;
};

// The rules of a style sheet, or none when the reading cannot be sure of them: a block inside a
// rule's declarations. A block the text's end closes is one ("a { fill: rgb(0, 0, 0 } b { }" is
// one rule, whose parenthesis holds the rest). A declaration's name is read with its escapes
// ("fl\6f od-color" is flood-color), its value left as written; a rule's selectors as written.
std::optional<CssSheet> read_css_sheet(std::string_view css);

// What a declaration's value needs to stand alone before more declarations follow it: the closing
// brackets of those it leaves open (which the end of its own declaration closes); none where it
// cannot stand there, which no property these values are written for takes: a string, a comment,
// a url token or an escape the value's end cuts, a brace, a ';' or '!' outside brackets.
std::optional<std::string> css_value_closers(std::string_view value);

// A declaration list read as a style sheet's rule reads one (comments, strings, escapes, url
// tokens), for the cascade's view of a style attribute; none when it holds a block.
struct CssDeclarationList {
  std::vector<CssDeclaration> declarations;
  std::deque<std::string> names;  // as CssSheet::names
};
std::optional<CssDeclarationList> css_declaration_list(std::string_view text);

// One use of var() in a value: where it lies ("var(" to its ")"), the custom property it names and
// its fallback when it has one.
struct CssVarUse {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view name;
  std::optional<std::string_view> fallback;
};

// Whether the text holds "var(" in any case (a use, or something the reading must look at).
bool mentions_css_var(std::string_view text);

// Every var() of a value, in order, outside strings and comments; none when one cannot be read for
// sure: never closed, an escape, a var() inside its fallback, a name that is not a custom property.
std::optional<std::vector<CssVarUse>> css_var_uses(std::string_view value);

// An opacity as librsvg reads one: a number or a percentage, clamped to 0..1; none when the text is
// neither.
std::optional<double> css_opacity_value(std::string_view text);

// One url() of a CSS text: where it lies ("url(" to past its ")") and its URL, decoded.
struct CssUrl {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string url;
};

// Every url() of the text that names a URL, in order, outside strings and comments: a url token
// (url(data:…), closed by its ')' or by the text's end) or url() holding a string and nothing
// else (url("data:…")). A bad URL names none, and librsvg drops the property that holds it: white
// space and more before the ')', a quote, a '(', a control character or a backslash before a
// line break inside url( without a string.
std::vector<CssUrl> css_urls(std::string_view css);

// The selectors of a selector list, split at its commas (outside strings, escapes and brackets).
std::vector<std::string_view> css_selector_list(std::string_view selectors);

}  // namespace palisor::exports
