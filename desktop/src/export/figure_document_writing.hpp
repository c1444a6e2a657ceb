// The writing of one document of a figure as its reading left it (export/figure_document_edits):
// its text byte for byte but for its edits, each start tag edited written anew with all its edits,
// each style sheet edited as CDATA, each embedded document written first (compressed again when it
// came so) and put back as a base64 data: URL with its header and fragment. Written into a
// MarkupOutput that may only count, so a rewrite is measured before anything is copied; a refusal
// met while writing (a var() whose value cannot be told) is kept on the document and stops the
// writing; a tag or a CDATA section written longer than librsvg's XML parser reads is kept as the
// document's `overlong`. One figure's rewrite, on one thread.
#pragma once

#include "export/figure_custom_properties.hpp"
#include "export/figure_document_edits.hpp"
#include "export/figure_markup_output.hpp"

#include <cstddef>

namespace palisor::exports {

// Writes the document with its edits made.
void write_rewritten_document(RewrittenDocument& document, MarkupOutput& out);

// Gives up the folds that grow the document, the largest growth first, until `excess` bytes are
// freed or none is left: a fold only spares a shape a layer of its own.
void give_up_growing_folds(RewrittenDocument& document, std::size_t excess);

// Gives up every fold, of this document and of the documents it embeds.
void give_up_folds(RewrittenDocument& document);

// Forgets what the last count wrote, here and in every document embedded, which the next count
// counts again.
void forget_count(RewrittenDocument& document);

// The custom property written out most, in bytes, in this document and those it embeds.
const CustomProperties::Largest& largest_growth(const RewrittenDocument& document);

}  // namespace palisor::exports
