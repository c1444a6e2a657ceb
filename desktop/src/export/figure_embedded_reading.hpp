// The documents a figure embeds as data: URLs, read where librsvg loads one (the table of
// export/figure_document_references): the reference an element's href names and a url() in a
// property names, the data: URL decoded
// (export/figure_embedded_documents), a gzip-compressed document inflated within the bound every
// compressed document of the figure shares, and the document read as the figure is
// (export/figure_document_reading), up to kFigureEmbeddingDepth deep. A document that needs no edit
// is left as written; what cannot be read is refused on the document that holds the reference, in
// words naming the element and its place. One figure's rewrite, on one thread.
#pragma once

#include "export/figure_css_reading.hpp"
#include "export/figure_document_edits.hpp"
#include "export/figure_sax_reading.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace palisor::exports {

// The document the start tag's reference attribute embeds, to be rewritten, and that attribute.
struct HrefDocument {
  const SaxAttribute* attribute = nullptr;
  std::unique_ptr<EmbeddedDocument> document;  // its reference is the attribute's whole value
};

// The document that the href of the element standing at `offset` of `holder` names and librsvg
// loads, read; none when there is none, it needs no edit, or it was refused on `holder`.
std::optional<HrefDocument> read_href_document(const SaxStart& tag, std::string_view element, std::size_t offset,
                                               RewrittenDocument& holder, ReadingBounds& bounds);

// The document a url() of a property or a style sheet names through a fragment, read; none when
// it names none, it needs no edit, or it was refused on `holder`.
std::unique_ptr<EmbeddedDocument> read_url_document(const CssUrl& url, std::string_view element, std::size_t offset,
                                                    RewrittenDocument& holder, ReadingBounds& bounds);

}  // namespace palisor::exports
