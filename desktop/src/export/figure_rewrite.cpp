#include "export/figure_rewrite.hpp"

#include "export/figure_document_edits.hpp"
#include "export/figure_document_reading.hpp"
#include "export/figure_document_writing.hpp"
#include "export/figure_markup_output.hpp"
#include "export/figure_refusals.hpp"

namespace palisor::exports {

FigureReading read_figure_for_drawing(std::string_view svg, std::size_t markup_limit) {
  FigureReading reading{{}, std::string()};
  ReadingBounds bounds{markup_limit, 0};
  RewrittenDocument figure(svg, 0, {}, Embedding::None, nullptr);
  // Read: a figure that is not well-formed XML, or needs no edit, is drawn as written (the drawing's
  // parse words the first).
  if (!read_rewritten_document(figure, &reading.markup, bounds) || (!figure.refusal && !figure.edited())) {
    reading.drawn = std::string(svg);
    return reading;
  }
  // A refusal, found while reading or while counting (an edit that cannot be written), answers the
  // figure, never the part written.
  const auto refused = [&figure, &reading] {
    if (!figure.refusal) return false;
    reading.drawn = std::unexpected(FigureRewriteRefusal{*figure.refusal});
    return true;
  };
  if (refused()) return reading;
  // Counted first, so that nothing is copied of a rewrite that would pass its bound.
  const auto counted_size = [&figure] {
    forget_count(figure);
    MarkupOutput counted;
    write_rewritten_document(figure, counted);
    return counted.size();
  };
  std::size_t size = counted_size();
  if (refused()) return reading;
  // A fold that would carry the figure past its bound is not made: the shape keeps its layer.
  if (size > markup_limit) {
    give_up_growing_folds(figure, size - markup_limit);
    size = counted_size();
    if (refused()) return reading;
  }
  if (size > markup_limit) {
    give_up_folds(figure);
    size = counted_size();
    if (refused()) return reading;
  }
  if (size > markup_limit) {
    const auto& largest = largest_growth(figure);
    const std::string cause = var_growth_cause(largest.name, largest.uses);
    reading.drawn = std::unexpected(FigureRewriteRefusal{rewrite_too_large_refusal(size, markup_limit, cause)});
    return reading;
  }
  // A tag or a section librsvg's parser cannot read, found while counting.
  if (figure.overlong) {
    reading.drawn = std::unexpected(FigureRewriteRefusal{*figure.overlong});
    return reading;
  }
  // Written at its counted size.
  std::string text;
  text.reserve(size);
  MarkupOutput out(text);
  write_rewritten_document(figure, out);
  if (refused()) return reading;
  reading.drawn = std::move(text);
  return reading;
}

}  // namespace palisor::exports
