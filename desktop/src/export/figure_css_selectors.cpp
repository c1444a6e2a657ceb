#include "export/figure_css_selectors.hpp"

#include "export/figure_css_reading.hpp"

#include <vector>

namespace palisor::exports {
namespace {

// A compound selector: a type ("" for any) and the ids and classes it asks for.
struct Compound {
  std::string_view type;
  std::vector<std::string_view> ids;
  std::vector<std::string_view> classes;
};

bool compound_matches(const Compound& compound, const CssElement& element) {
  if (!compound.type.empty() && compound.type != element.type) return false;
  for (std::string_view id : compound.ids) {
    if (id != element.id) return false;
  }
  for (std::string_view name : compound.classes) {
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
  auto ident = [&] {
    const std::size_t begin = at;
    while (at < selector.size() && is_css_name_character(selector[at])) ++at;
    return selector.substr(begin, at - begin);
  };
  while (true) {
    while (at < selector.size() && is_css_space(selector[at])) ++at;
    if (at < selector.size() && selector[at] == '>') {
      if (compounds.empty() || pending_child) return out;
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
    } else if (is_css_name_character(selector[at])) {
      compound.type = ident();
      ++out.specificity[2];
      any = true;
    }
    while (at < selector.size() && (selector[at] == '#' || selector[at] == '.')) {
      const char kind = selector[at++];
      const std::string_view name = ident();
      if (name.empty()) return out;
      (kind == '#' ? compound.ids : compound.classes).push_back(name);
      ++out.specificity[kind == '#' ? 0 : 1];
      any = true;
    }
    if (!any || (at < selector.size() && !is_css_space(selector[at]) && selector[at] != '>')) return out;
    if (compounds.empty() && pending_child) return out;
    child.push_back(pending_child ? 1 : 0);
    pending_child = false;
    compounds.push_back(std::move(compound));
  }
  if (compounds.empty() || pending_child || path.empty()) return out;
  std::vector<char> known(compounds.size() * path.size(), 0);
  out.match = matches_from(compounds, child, compounds.size() - 1, path, path.size() - 1, known) ? CssMatch::Yes
                                                                                           : CssMatch::No;
  return out;
}

}  // namespace palisor::exports
