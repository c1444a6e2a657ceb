// One document of a figure as its rewrite holds it, between reading and writing: the figure itself
// or a document it embeds as a data: URL; its text, where it stands among the documents that hold
// it, the custom properties that reach it, and every edit its writing makes (start tags, style
// sheets, the documents these embed, each owned here). Filled by export/figure_document_reading,
// written by export/figure_document_writing; one figure's rewrite, on one thread.
#pragma once

#include "export/figure_css_reading.hpp"
#include "export/figure_custom_properties.hpp"
#include "export/figure_opacity_fold.hpp"
#include "export/figure_refusals.hpp"
#include "export/figure_sax_reading.hpp"
#include "export/figure_shadow_attributes.hpp"
#include "export/figure_shadow_rewrite.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::exports {

// How a document is embedded in the one that holds it: as an image (<image>, <feImage>), included
// (<xi:include>, which shares the holder's custom properties), or as a resource whose element a
// fragment names (<use>, <feImage>, url() in a property).
enum class Embedding { None, Image, Include, Resource };

// What every document of one figure shares: the markup's bound, and the bytes of compressed
// documents inflated so far, which that bound also holds.
struct ReadingBounds {
  std::size_t markup_limit = 0;
  std::size_t inflated = 0;
};

struct RewrittenDocument;

// A document embedded as a data: URL, and where its reference lies in the text an edit writes (an
// attribute's value as the parser gave it, or a style sheet's text). Owns all it holds.
struct EmbeddedDocument {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool in_css_url = false;  // the reference is a url(), written again as one
  std::string header;       // the data: URL's header, as written, without its ";base64"
  std::string fragment_id;  // the element it names; empty for none
  std::string bytes;        // the document, inflated when it was compressed
  std::unique_ptr<RewrittenDocument> document;
  // A document that came gzip-compressed goes back so, its rewrite inflating to at most
  // `inflated_limit` bytes, as the one it came as did.
  bool compressed = false;
  std::size_t inflated_limit = 0;
  std::optional<std::size_t> size;  // the bytes of the rewritten document as put back, once counted
  std::string deflated;             // a compressed document's, as put back, once counted
};

// An attribute whose embedded documents are rewritten: its name as written, its value as the
// parser gave it, and its documents in their order.
struct DocumentsAttribute {
  std::string name;
  std::string value;
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
};

// The writing of one start tag, from its '<' to the ">" or "/>" that closes it, with every edit of
// the element made in it; or, for a drop shadow, of the whole element.
struct TagEdit {
  std::size_t begin = 0;
  std::size_t end = 0;      // what the edit replaces ends here
  std::size_t tag_end = 0;  // the start tag's ">" or "/>"
  std::string element;      // its name as written
  bool vars = false;        // an attribute uses var()
  std::optional<OpacityFold> fold;
  bool fold_reachable_by_use = false;
  // A shape whose paint uses var(): what it inherits and its attributes without a namespace, read
  // for a fold once every custom property is known.
  std::optional<InheritedPaint> fold_parent;
  std::vector<std::pair<std::string, std::string>> fold_attributes;
  std::string added_result;  // a result name the next drop shadow reads this primitive by
  std::vector<DocumentsAttribute> documents;
  // A drop shadow: the input it reads, the names it gives, the cascade's values, where the element ends.
  bool shadow = false;
  std::string shadow_prefix;
  std::string shadow_input;
  char shadow_input_quote = '"';
  std::string shadow_offset_name;
  std::optional<std::string> shadow_result;
  std::vector<std::string> shadow_path_ids, shadow_path_classes, shadow_path_types;
  std::vector<std::pair<std::string, std::string>> shadow_attributes;  // without a namespace, decoded
  std::vector<ShadowValue> shadow_values;
  ShadowGeometry shadow_geometry;
  bool active = false;  // decided once the whole document is read

  // Whether the element is written anew: something of it is edited.
  bool edited() const { return vars || fold || !added_result.empty() || !documents.empty() || shadow; }
  // The fold is not made; the element is written anew only for its other edits.
  void give_up_fold() {
    fold.reset();
    active = edited();
  }
};

// A style element whose sheet uses var() or embeds documents: its text in the document, the sheet
// as read, and the documents its url() references embed, in their order in the sheet's text.
struct StyleEdit {
  std::size_t begin = 0;  // past its start tag
  std::size_t end = 0;    // at its end tag
  std::size_t line_offset = 0;
  std::size_t sheet = 0;  // in RewrittenDocument::sheets
  bool vars = false;
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
};

// The place of a document: the element that embeds it in its holder, and where that element stands.
struct DocumentPlace {
  const RewrittenDocument* holder = nullptr;  // none for the figure
  std::string element;
  std::size_t offset = 0;
};

struct RewrittenDocument {
  // A document of `text`, which outlives it. `shared` is the holder's custom properties for an
  // included document; every other document has its own.
  RewrittenDocument(std::string_view text, std::size_t depth, DocumentPlace place, Embedding embedding,
                    CustomProperties* shared)
      : text(text), depth(depth), place(std::move(place)), embedding(embedding), custom(shared ? shared : &own_custom) {}
  RewrittenDocument(const RewrittenDocument&) = delete;
  RewrittenDocument& operator=(const RewrittenDocument&) = delete;

  std::string_view text;
  std::size_t depth = 0;  // 0 for the figure
  DocumentPlace place;
  Embedding embedding = Embedding::None;
  CustomProperties own_custom;
  CustomProperties* custom;

  std::vector<TagEdit> tag_edits;      // in the text's order once read
  std::vector<StyleEdit> style_edits;  // in the text's order once read
  std::deque<std::string> sheet_texts;  // every style element's text, in order
  std::deque<CssSheet> sheets;          // the rules read of each (empty when they cannot be)
  std::optional<std::string> refusal;   // the first reason found not to draw it
  // A tag or a CDATA section the last count wrote longer than librsvg's XML parser reads, here or
  // in a document embedded: the figure's refusal unless it is refused for its size first.
  std::optional<std::string> overlong;

  // Whether anything of the document is edited.
  bool edited() const { return !tag_edits.empty() || !style_edits.empty(); }

  // Keeps the first refusal only: its words cost a look at the text.
  void refuse(std::string words) {
    if (!refusal) refusal = std::move(words);
  }

  // Where the document stands among those that embed it: "" for the figure, else " of the document
  // embedded in the <image> on line 4" and the holder's own place.
  std::string place_words() const {
    if (!place.holder) return {};
    return embedded_document_place(place.element, line_of(place.holder->text, place.offset),
                                   place.holder->place_words());
  }

  // Where an offset of the text stands: " on line 2" and the document's place.
  std::string where(std::size_t offset) const { return figure_place(line_of(text, offset), place_words()); }
  // The same for the words of a refusal: nothing once the document is refused, since only its first
  // refusal is kept, so that a refusal found at every element costs no look at the text for each.
  std::string refusal_place(std::size_t offset) const { return refusal ? std::string() : where(offset); }

  // Calls `act` on every document this one embeds, in attributes and in style sheets.
  template <typename Act>
  void for_each_embedded(Act&& act) const {
    for (const TagEdit& edit : tag_edits) {
      for (const DocumentsAttribute& attribute : edit.documents) {
        for (const auto& embedded : attribute.documents) act(*embedded);
      }
    }
    for (const StyleEdit& edit : style_edits) {
      for (const auto& embedded : edit.documents) act(*embedded);
    }
  }
};

}  // namespace palisor::exports
