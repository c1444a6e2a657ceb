// The figure's markup rewritten, before it is drawn, into markup librsvg 2.54 draws as a browser
// does, or refused in words that name what it cannot draw:
// - each `feDropShadow` (which librsvg does not know: a filter holding one draws nothing) becomes
//   the primitives it is defined as: a blur of its input's alpha, an offset, a flood of its colour
//   and opacity, a composite `in` and a merge with its input, keeping its `in`, `result`, region
//   and units; generated result names hold a token that appears nowhere in the figure;
// - `opacity` on a single shape that paints only its fill or only its stroke (no markers, filter,
//   mask, clip path or blend mode) is multiplied into its `fill-opacity` or `stroke-opacity`, so
//   librsvg draws it with no layer of its own; a shape whose paint the reading cannot be sure of
//   (a style sheet that sets those properties, a shape a `<use>` may reach, an XInclude) is left;
// - `var()` (librsvg reads no custom property and drops the value) is replaced by the value of
//   the figure's one declaration of that property in a style sheet rule on the root (":root",
//   "svg", "*", or a class of the root's, as Observable Plot declares its background), or by its
//   fallback when nothing declares it; one whose value cannot be told for sure is refused;
// - `<textPath>` with content, and `<foreignObject>` with content outside a `<switch>`, which
//   librsvg leaves out, are refused.
// Everything else is the figure's text byte for byte. The markup is read once by libxml2's SAX
// parser (no network, no DTD loaded, no entity substituted); linear in its length; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace palisor::exports {

// Why a figure cannot be drawn as written: the refusal's text.
struct FigureRewriteRefusal {
  std::string text;
};

// The figure as it is handed to drawing: the rewritten markup (the figure itself when nothing
// needs rewriting, or when it is not well-formed XML, which the drawing's parse then words), or
// the refusal of what cannot be drawn.
std::expected<std::string, FigureRewriteRefusal> rewrite_figure_for_drawing(std::string_view svg);

}  // namespace palisor::exports
