// var() in a figure written out where a property's value uses it (a presentation attribute, a
// style attribute, a style sheet): librsvg 2.54 reads no custom property and drops a value that
// uses one. A custom property the figure declares once where it reaches every element
// (a style sheet rule on the root: ":root", "svg", "*" or a class of the root's, alone or in
// :where(); or the root's style attribute) gives its value; one declared nowhere gives the use's
// fallback; one whose value cannot be told for sure (declared twice, in another element's style,
// in a rule that may not reach every element, in an at-rule, through another var()) is the
// caller's to refuse. Written through a MarkupOutput, so its size is counted before anything is
// copied. One object per figure rewrite; not shared between threads.
#pragma once

#include "export/figure_css_reading.hpp"
#include "export/figure_markup_output.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace palisor::exports {

// Whether an attribute of this name (without a namespace) holds a property's value, where var() is
// written out: the style attribute and the presentation attributes. Any other (class, id, href,
// data-*, a filter primitive's in or result) is text, left as written.
bool attribute_holds_property_value(std::string_view name);

class CustomProperties {
 public:
  // The root's class attribute, whose classes a rule on the root may name.
  void set_root_classes(std::string_view classes) { root_classes_ = std::string(classes); }

  // The custom properties a style attribute declares; the root's reach every element.
  void note_style_attribute(std::string_view style, bool root);
  // The custom properties a style sheet's rule declares.
  void note_rule(std::string_view selectors, std::span<const CssSheetDeclaration> declarations);
  // A custom property declared where it may or may not hold.
  void note_conditional(std::string_view name);
  // Declarations the reading cannot be sure of (`text`, a style attribute's or a sheet's): each name
  // of "--" that may be declared there is unsure, up to a byte of `ends` or a space. A name is read
  // once, as CSS reads it: a "--" inside one begins no name of its own.
  void note_unsure_names(std::string_view text, std::string_view ends);

  // What a use of var() takes.
  enum class Outcome {
    Value,     // the one declaration's value
    Fallback,  // declared nowhere: its fallback
    Dropped,   // declared nowhere and no fallback: librsvg drops the value, as a browser leaves it unset
    Unknown,   // cannot be told for sure
  };
  struct Resolution {
    Outcome outcome = Outcome::Unknown;
    std::string_view text;
  };
  Resolution resolve(const CssVarUse& use) const;

  // Where a text is written: an attribute's value, or a style sheet's text in a CDATA section.
  enum class Context { Attribute, Cdata };

  // Writes `value` (as the markup holds it) with each of its var() uses replaced by what it takes,
  // escaped for `context`. Answers the first use that cannot be written out (Unknown; a value whose
  // text cannot hold it), or a Dropped one, without writing the rest; none when all were written.
  struct Stop {
    Outcome outcome = Outcome::Unknown;
    std::string_view use;  // the use as written
  };
  std::optional<Stop> put_substituted(MarkupOutput& out, std::string_view value, Context context);

  // The custom property whose values were written out most, in bytes: its name and uses.
  struct Largest {
    std::string name;
    std::size_t uses = 0;
    std::size_t bytes = 0;
  };
  const Largest& largest() const { return largest_; }
  // Forgets what was written out, before the rewrite is counted again.
  void forget_written() {
    written_.clear();
    largest_ = {};
  }

 private:
  struct Declared {
    int count = 0;  // one in a rule on the root, or the root's style, counts 1; anywhere else counts 2
    std::string value;
    bool plain = false;
    std::optional<std::size_t> escaped_size;  // of the value written into an attribute or a text
  };
  bool reaches_every_element(std::string_view selector) const;
  void declare(std::string_view name, std::string_view value, bool everywhere);

  std::string root_classes_;
  std::unordered_map<std::string, Declared> declared_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> written_;  // name: uses, bytes
  Largest largest_;
};

}  // namespace palisor::exports
