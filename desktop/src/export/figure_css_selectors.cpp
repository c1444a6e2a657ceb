#include "export/figure_css_selectors.hpp"

#include "export/figure_css_reading.hpp"

#include <optional>
#include <vector>

namespace palisor::exports {
namespace {

// A compound selector: a type ("" for any) and the ids and classes it asks for, decoded.
struct Compound {
  std::string type;
  std::vector<std::string> ids;
  std::vector<std::string> classes;
};

bool compound_matches(const Compound& compound, const CssElement& element) {
  if (!compound.type.empty() && compound.type != element.type) return false;
  for (const std::string& id : compound.ids) {
    if (id != element.id) return false;
  }
  for (const std::string& name : compound.classes) {
    if (!css_has_class(element.classes, name)) return false;
  }
  return true;
}

// Whether compounds[0..=last] match with compounds[last] on path[at], each joined to the one
// before it by its combinator (true: child). Each (last, at) is worked out once (`known`, 0 while
// unknown, else 1 + the answer), so a chain of descendant combinators over a deep path costs
// compounds × depth² at most, never the number of ways to place the compounds.
bool matches_from(std::span<const Compound> compounds, std::span<const char> child, std::size_t last,
                  std::span<const CssElement> path, std::size_t at, std::vector<char>& known) {
  char& answer = known[last * path.size() + at];
  if (answer != 0) return answer == 2;
  bool matched = false;
  if (!compound_matches(compounds[last], path[at])) {
    matched = false;
  } else if (last == 0) {
    matched = true;
  } else if (child[last]) {
    matched = at > 0 && matches_from(compounds, child, last - 1, path, at - 1, known);
  } else {
    for (std::size_t ancestor = at; ancestor-- > 0 && !matched;) {
      matched = matches_from(compounds, child, last - 1, path, ancestor, known);
    }
  }
  answer = matched ? 2 : 1;
  return matched;
}

}  // namespace

CssSelectorMatch css_selector_match(std::string_view selector, std::span<const CssElement> path) {
  CssSelectorMatch out;
  std::vector<Compound> compounds;
  std::vector<char> child;  // child[i]: compounds[i] is joined to compounds[i - 1] by ">"
  std::size_t at = 0;
  bool pending_child = false;
  const auto invalid = [&] {
    out.match = CssMatch::Invalid;
    return out;
  };
  // An identifier here, decoded; none where a name that is no identifier stands ("5a", "-1").
  const auto ident = [&]() -> std::optional<std::string> {
    if (!css_ident_starts(selector, at)) return std::nullopt;
    CssName name = css_name_at(selector, at);
    at = name.end;
    return std::move(name.value);
  };
  while (true) {
    while (at < selector.size() && is_css_space(selector[at])) ++at;
    if (at < selector.size() && selector[at] == '>') {
      if (compounds.empty() || pending_child) return invalid();
      pending_child = true;
      ++at;
      continue;
    }
    if (at >= selector.size()) break;
    Compound compound;
    bool any = false;
    if (selector[at] == '*') {
      ++at;
      any = true;
    } else if (is_css_name_character(selector[at]) || selector[at] == '\\') {
      auto type = ident();
      if (!type) return invalid();
      compound.type = std::move(*type);
      ++out.specificity[2];
      any = true;
    }
    while (at < selector.size() && (selector[at] == '#' || selector[at] == '.')) {
      const char kind = selector[at++];
      auto name = ident();
      if (!name) return invalid();
      (kind == '#' ? compound.ids : compound.classes).push_back(std::move(*name));
      ++out.specificity[kind == '#' ? 0 : 1];
      any = true;
    }
    if (!any || (at < selector.size() && !is_css_space(selector[at]) && selector[at] != '>')) return out;
    if (compounds.empty() && pending_child) return invalid();
    child.push_back(pending_child ? 1 : 0);
    pending_child = false;
    compounds.push_back(std::move(compound));
  }
  if (compounds.empty() || pending_child) return invalid();
  if (path.empty()) return out;
  // Each compound matches an element of its own, each above the one after it: a selector of more
  // compounds than the path has elements matches none, and the table below stays within the path's
  // depth squared.
  if (compounds.size() > path.size()) {
    out.match = CssMatch::No;
    return out;
  }
  std::vector<char> known(compounds.size() * path.size(), 0);
  out.match = matches_from(compounds, child, compounds.size() - 1, path, path.size() - 1, known) ? CssMatch::Yes
                                                                                           : CssMatch::No;
  return out;
}

std::string css_subject_type(std::string_view selector) {
  // The subject is the last compound: after the last combinator outside brackets, parentheses,
  // strings and escapes.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t at = 0; at < selector.size(); ++at) {
    const char c = selector[at];
    if (c == '\\') {
      // An escape and the rest of its name; a backslash before a line break is one character.
      const std::size_t end = css_name_at(selector, at).end;
      if (end > at) at = end - 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t close = selector.find(c, at + 1);
      at = close == std::string_view::npos ? selector.size() : close;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (depth == 0 && (is_css_space(c) || c == '>' || c == '+' || c == '~')) start = at + 1;
  }
  if (!css_ident_starts(selector, start)) return {};  // any type: "*", ".a", "#b", ":hover"
  CssName type = css_name_at(selector, start);
  if (type.end < selector.size() && selector[type.end] == '|') return {};  // a namespace prefix: read as unknown
  return std::move(type.value);
}

}  // namespace palisor::exports
