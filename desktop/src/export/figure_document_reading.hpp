// The reading of one document of a figure (the figure itself or one it embeds) by libxml2's SAX
// parser, start tag by start tag, into the edits its writing makes (export/figure_document_edits):
// drop shadows, opacity folds, var() in attributes and style sheets, the content librsvg leaves out
// (refused), and the references to documents embedded as data: URLs, each read as it is met
// (export/figure_embedded_reading). Once the whole text is read it decides which folds are made and
// what the style sheets give each drop shadow. Linear in the text's length; one figure's rewrite,
// on one thread.
#pragma once

#include "export/figure_document_edits.hpp"
#include "export/figure_markup_check.hpp"

namespace palisor::exports {

// Reads the document into its edits, or its refusal; false when it is not well-formed XML.
// `markup`, what the request's check reads, is given for the figure alone.
bool read_rewritten_document(RewrittenDocument& document, FigureMarkup* markup, ReadingBounds& bounds);

}  // namespace palisor::exports
