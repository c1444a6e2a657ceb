// A figure's markup read once, before it is drawn, for both the request's check (its root size, a
// style sheet from outside it: export/figure_markup_check) and its rewrite into markup librsvg 2.54
// draws as a browser does, or its refusal in words that name what it cannot draw and where:
// - each `feDropShadow` becomes the primitives it is defined as (export/figure_shadow_rewrite);
// - `opacity` on a single shape of one paint is folded into that paint (export/figure_opacity_fold);
// - `var()`, in presentation attributes, style attributes and style sheets, is written out where the root
//   declares the custom property (export/figure_custom_properties); one whose value cannot be told
//   is refused;
// - every document embedded as a data: URL that librsvg loads, each way it loads one a row of
//   export/figure_document_references: in an <image>, an <feImage> or an <xi:include>, and through
//   a fragment in a <use>, an <feImage>, a gradient's or a pattern's href, or a url() of fill,
//   stroke, filter, mask, clip-path or a marker (an attribute, style="", a sheet's rule);
//   gzip-compressed or not (and put back so); is read and rewritten as the figure is, and put back
//   as a base64 data: URL with its fragment, or the figure is refused naming what it holds and where;
//   a style sheet loaded from one is refused by place when it holds what the rewrite changes;
// - `<textPath>` with content, and `<foreignObject>` with content outside a `<switch>`, which
//   librsvg leaves out, are refused.
// Every edit of one element is made in one writing of it; edits that cannot be made together are
// refused, never dropped. The rewritten markup is counted before anything is copied; folds that
// would carry it past its bound are not made, and it is refused when it would pass it all the same,
// or hold a tag or a CDATA section longer than librsvg's XML parser reads. What the rewrite keeps
// past a SAX event it owns. Everything else is the figure's text byte for
// byte. Its steps stand each in a file: a document read (export/figure_document_reading), the
// documents it embeds read (export/figure_embedded_reading), a document written
// (export/figure_document_writing); here, the figure counted against its bound, then written.
// Linear in the markup's length, besides what the rewrite writes; any thread.
#pragma once

#include "export/figure_markup_check.hpp"
#include "platform/shell/call_text_bound.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::exports {

// The most bytes a rewritten figure may take: the longest call text the program reads, so a
// figure within it reaches the export whatever its escapes in the call.
inline constexpr std::size_t kFigureMarkupLimit = shell::kMaxCallTextBytes;

// Why a figure cannot be drawn as written: the refusal's text.
struct FigureRewriteRefusal {
  std::string text;
};

struct FigureReading {
  FigureMarkup markup;  // what the request's check reads of it
  // The markup to draw: the rewritten figure (the figure itself when nothing needs rewriting, or
  // when it is not well-formed XML, which the drawing's parse then words), or the refusal.
  std::expected<std::string, FigureRewriteRefusal> drawn;
};

// Reads the figure once; the rewritten markup is at most `markup_limit` bytes.
FigureReading read_figure_for_drawing(std::string_view svg, std::size_t markup_limit = kFigureMarkupLimit);

}  // namespace palisor::exports
