#include "export/figure_embedded_reading.hpp"

#include "export/figure_document_reading.hpp"
#include "export/figure_document_references.hpp"
#include "export/figure_embedded_documents.hpp"
#include "export/figure_refusals.hpp"

#include <algorithm>

namespace palisor::exports {
namespace {

// How the rewrite reads a document librsvg loads so.
Embedding embedding_of(ReferenceLoad load) {
  switch (load) {
    case ReferenceLoad::Image:
      return Embedding::Image;
    case ReferenceLoad::Include:
      return Embedding::Include;
    default:
      return Embedding::Resource;
  }
}

// Whether a text may stand in a url token as it is, in an attribute or in a style sheet's CDATA.
bool url_token_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && std::string_view("\"'()\\<>&").find(c) == std::string_view::npos;
  });
}

// The document a data: URL embeds, read in these steps: whether librsvg loads it as an SVG
// document at all, the depth, the bytes decoded, inflated when compressed, and the document read;
// none when librsvg loads nothing, it needs no edit, or it was refused on `holder`.
std::unique_ptr<EmbeddedDocument> read_embedded_document(const DataUrl& url, Embedding embedding,
                                                         std::string_view element, std::size_t offset,
                                                         RewrittenDocument& holder, ReadingBounds& bounds) {
  if (holder.refusal) return nullptr;
  // A resource librsvg cannot read loads nothing, and draws as written; an image or an include it
  // would load is refused.
  const auto unreadable = [&]() -> std::unique_ptr<EmbeddedDocument> {
    if (embedding != Embedding::Resource) {
      holder.refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Unreadable, element, holder.where(offset)));
    }
    return nullptr;
  };
  if (embedding == Embedding::Image &&
      !is_svg_image(url.header, data_url_bytes(url, kSniffedBytes).value_or(std::string()))) {
    return nullptr;
  }
  if (holder.depth + 1 >= kFigureEmbeddingDepth) {
    holder.refuse(embedded_document_refusal(EmbeddedDocumentRefusal::TooDeep, element, holder.where(offset)));
    return nullptr;
  }
  auto bytes = data_url_bytes(url);
  if (!bytes) return unreadable();
  const bool compressed = is_gzip(*bytes);
  if (compressed) {
    if (embedding == Embedding::Include) return nullptr;  // parsed as XML, which it is not: librsvg's own error
    // Inflated as librsvg inflates it, every compressed document of the figure within its bound.
    const std::size_t room = bounds.markup_limit - std::min(bounds.inflated, bounds.markup_limit);
    auto inflated = inflated_gzip(*bytes, room);
    if (!inflated && inflated.error() == InflateFailure::TooLarge) {
      // Alone, or with the figure's other compressed documents before it.
      holder.refuse(inflated_document_refusal(element, holder.where(offset), bounds.markup_limit, bounds.inflated > 0));
      return nullptr;
    }
    if (!inflated) return unreadable();
    bounds.inflated += inflated->size();
    bytes = std::move(*inflated);
  }
  auto document = std::make_unique<EmbeddedDocument>();
  document->bytes = std::move(*bytes);
  document->header = std::string(url.header);
  document->fragment_id = std::string(url.fragment_id);
  document->compressed = compressed;
  document->inflated_limit = bounds.markup_limit;
  document->document = std::make_unique<RewrittenDocument>(
      document->bytes, holder.depth + 1, DocumentPlace{&holder, std::string(element), offset}, embedding,
      embedding == Embedding::Include ? holder.custom : nullptr);
  if (!read_rewritten_document(*document->document, nullptr, bounds)) {
    return embedding == Embedding::Image ? unreadable() : nullptr;
  }
  if (document->document->refusal) {
    holder.refuse(*document->document->refusal);
    return nullptr;
  }
  if (!document->document->edited()) return nullptr;
  return document;
}

}  // namespace

std::optional<HrefDocument> read_href_document(const SaxStart& tag, std::string_view element, std::size_t offset,
                                               RewrittenDocument& holder, ReadingBounds& bounds) {
  const SaxAttribute* href = reference_attribute(tag, reference_attributes(tag.uri, tag.local));
  if (!href) return std::nullopt;
  const auto url = read_data_url(href->value);
  // A fragment that names nothing loads nothing (librsvg refuses the figure for an <xi:include>).
  if (!url || (url->fragment && url->fragment_id.empty())) return std::nullopt;
  const DocumentReference* row =
      element_reference(tag.uri, tag.local, plain_attribute(tag, "parse").value_or("xml"),
                        url->fragment ? ReferenceFragment::With : ReferenceFragment::Without);
  if (!row || row->action != ReferenceAction::Rewritten) return std::nullopt;
  auto document = read_embedded_document(*url, embedding_of(row->load), element, offset, holder, bounds);
  if (!document) return std::nullopt;
  document->begin = 0;
  document->end = href->value.size();
  return HrefDocument{href, std::move(document)};
}

std::unique_ptr<EmbeddedDocument> read_url_document(const CssUrl& url, std::string_view element, std::size_t offset,
                                                    RewrittenDocument& holder, ReadingBounds& bounds) {
  const auto data = read_data_url(url.url);
  if (!data || !data->fragment || data->fragment_id.empty()) return nullptr;
  auto document = read_embedded_document(*data, Embedding::Resource, element, offset, holder, bounds);
  if (!document) return nullptr;
  if (!url_token_safe(document->header) || !url_token_safe(document->fragment_id)) {
    holder.refuse(embedded_reference_refusal(element, holder.where(offset)));
    return nullptr;
  }
  document->begin = url.begin;
  document->end = url.end;
  document->in_css_url = true;
  return document;
}

}  // namespace palisor::exports
