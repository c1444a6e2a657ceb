/*
 * Copies a document's text to an output, replacing each range an edit covers with a newly written
 * start tag, drop shadow or style sheet. A data: URL inside an edit leads back into the same
 * writing for the document it holds, so nested documents are handled by recursion. Refusals and
 * overlong lengths are kept on the document being written, and an embedded one's are passed up to
 * the one around it. Embedded sizes are cached by the first write, so after edits change,
 * forget_count has to run before the next write.
 */
#include "export/figure_document_writing.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_embedded_documents.hpp"
#include "export/figure_refusals.hpp"
#include "export/figure_sax_reading.hpp"
#include "export/figure_shadow_rewrite.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::exports {
namespace {

// Writes one document and also serves as the callback through which put_drop_shadow has attribute
// and declaration values written, so those values get the same var() handling as ordinary tags. It
// holds the document by reference and changes it: refusal, overlong and embedded sizes are results
// of writing.
class DocumentWriter final : public ShadowValueWriter {
 public:
  explicit DocumentWriter(RewrittenDocument& document) : doc_(document) {}

  // The text between the edits as written, each edit written in its place, in the text's order.
  void write(MarkupOutput& out) {
    // Offset in the source text up to which everything is already written. With an edit covering
    // 10 to 30 of a 100-byte text, bytes 0 to 10 are copied, the edit is written, `at` becomes 30,
    // and the last put copies 30 to 100.
    std::size_t at = 0;
    std::size_t next_style = 0;
    for (TagEdit& edit : doc_.tag_edits) {
      if (!edit.active) continue;  // a fold given up, and nothing else to edit
      // Merges the two edit lists by position, which relies on both being in ascending order of
      // begin and not overlapping; otherwise the unsigned `edit.begin - at` would wrap.
      while (next_style < doc_.style_edits.size() && doc_.style_edits[next_style].begin < edit.begin) {
        at = write_style(out, at, doc_.style_edits[next_style++]);
        if (doc_.refusal) return;
      }
      out.put(doc_.text.substr(at, edit.begin - at));
      write_tag(out, edit);
      if (doc_.refusal) return;
      at = edit.end;
    }
    while (next_style < doc_.style_edits.size()) {
      at = write_style(out, at, doc_.style_edits[next_style++]);
      if (doc_.refusal) return;
    }
    out.put(doc_.text.substr(at));
  }

  // Measures each folded tag against its length without the fold and keeps those that grow. Only
  // this document's own tags are considered, not those of embedded documents.
  void give_up_growing_folds(std::size_t excess) {
    std::vector<std::pair<std::size_t, TagEdit*>> growing;
    for (TagEdit& edit : doc_.tag_edits) {
      if (!edit.active || !edit.fold) continue;
      // An output built without a string only counts, so nothing is copied here.
      MarkupOutput folded;
      write_tag(folded, edit);
      std::size_t unfolded = edit.end - edit.begin;
      // With var() in the tag, its source length is not what would be written without the fold, so
      // the tag is written a second time with the fold taken out and then put back.
      if (edit.vars) {
        std::optional<OpacityFold> fold = std::move(edit.fold);
        // A moved-from optional still holds a value, so without the reset the tag would be written
        // as folded again.
        edit.fold.reset();
        MarkupOutput written;
        write_tag(written, edit);
        unfolded = written.size();
        edit.fold = std::move(fold);
      }
      if (folded.size() > unfolded) growing.emplace_back(folded.size() - unfolded, &edit);
    }
    // Largest growth first, so that few folds are lost; equal growths keep document order.
    std::stable_sort(growing.begin(), growing.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t freed = 0;
    for (const auto& [growth, edit] : growing) {
      // With growths of 30, 12 and 5 and an excess of 35, the first two are given up, freeing 42,
      // and the third fold stays.
      if (freed >= excess) break;
      edit->give_up_fold();
      freed += growth;
    }
  }

  // ShadowValueWriter
  void attribute_value(MarkupOutput& out, const WrittenAttribute& attribute) override {
    // The callback is given no position, so a refusal is placed at the tag being written, through
    // current_line_.
    put_attribute_value(out, attribute.name, attribute.value, current_line_);
  }
  void declaration_value(MarkupOutput& out, std::string_view value) override {
    if (!mentions_css_var(value)) {
      out.put_escaped(value);
      return;
    }
    put_substituted(out, value, CustomProperties::Context::Attribute, current_line_);
  }

 private:
  void refuse(std::string words) { doc_.refuse(std::move(words)); }

  void put_substituted(MarkupOutput& out, std::string_view value, CustomProperties::Context context,
                       std::size_t offset) {
    // An empty result means the value was written out in full; otherwise the outcome tells a value
    // to leave as it stands from one that refuses the figure.
    const auto stop = doc_.custom->put_substituted(out, value, context);
    if (!stop) return;
    if (stop->outcome == CustomProperties::Outcome::Dropped) {
      // Declared nowhere and no fallback: the value is left for librsvg to drop, as a browser does.
      if (context == CustomProperties::Context::Cdata) {
        // Entities are not decoded inside CDATA, so escaping here would change the CSS.
        out.put(value);
      } else {
        out.put_escaped(value);
      }
      return;
    }
    refuse(cannot_tell_refusal(stop->use, doc_.refusal_place(offset)));
  }

  // An attribute's value as written, its var() uses written out where it holds a property's value.
  void put_attribute_value(MarkupOutput& out, std::string_view name, std::string_view written, std::size_t offset) {
    if (!mentions_css_var(written) || !attribute_holds_property_value(name)) {
      // The value is still in its source markup form, entities included; escaping it again would
      // turn &amp; into &amp;amp;.
      out.put(written);
      return;
    }
    // Substitution works on the decoded text, since the value is escaped when written; a value
    // that cannot be decoded refuses the figure.
    const auto decoded = attribute_text(written);
    if (!decoded) {
      refuse(cannot_tell_refusal("var()", doc_.refusal_place(offset)));
      return;
    }
    put_substituted(out, *decoded, CustomProperties::Context::Attribute, offset);
  }

  void write_tag(MarkupOutput& out, TagEdit& edit);
  void write_tag_markup(MarkupOutput& out, TagEdit& edit);
  void write_documents_attribute(MarkupOutput& out, const DocumentsAttribute& attribute);
  std::size_t write_style(MarkupOutput& out, std::size_t at, StyleEdit& edit);
  void put_document_url(MarkupOutput& out, EmbeddedDocument& document, CustomProperties::Context context);
  bool count_document(EmbeddedDocument& document);

  RewrittenDocument& doc_;
  // Despite its name, the byte offset of the start tag being written, set by write_tag_markup
  // before any value is written.
  std::size_t current_line_ = 0;
};

void DocumentWriter::write_tag(MarkupOutput& out, TagEdit& edit) {
  // Each tag written measured whole, as librsvg's XML parser reads it: a start tag written anew is
  // followed by the ">" or "/>" of the text; a drop shadow's are written whole.
  out.measure_tags();
  write_tag_markup(out, edit);
  const std::size_t still_open = edit.shadow ? 0 : doc_.text.substr(edit.tag_end).starts_with("/>") ? 2 : 1;
  const std::size_t longest = out.measured_tag(still_open);
  // Only the first overlong length is kept, and unlike a refusal it does not stop the writing.
  if (longest > kLongestParsedTag && !doc_.overlong) {
    doc_.overlong = parsed_length_refusal("start tag", edit.element, doc_.where(edit.begin), longest, kLongestParsedTag);
  }
}

void DocumentWriter::write_tag_markup(MarkupOutput& out, TagEdit& edit) {
  current_line_ = edit.begin;
  // The tag is split again from the source text, so attributes no edit touches keep their order,
  // quotes and spelling.
  const auto raw = raw_tag(doc_.text.substr(edit.begin, edit.tag_end - edit.begin));
  if (!raw) {
    refuse(uncombinable_rewrite_refusal(edit.element, doc_.refusal_place(edit.begin)));
    return;
  }
  if (edit.shadow) {
    std::vector<WrittenAttribute> attributes;
    for (const RawAttribute& attribute : raw->attributes) {
      attributes.push_back(WrittenAttribute{attribute.name, attribute.value, attribute.quote});
    }
    DropShadowParts parts;
    parts.prefix = edit.shadow_prefix;
    parts.attributes = attributes;
    parts.input = edit.shadow_input;
    parts.input_quote = edit.shadow_input_quote;
    parts.offset_name = edit.shadow_offset_name;
    if (edit.shadow_result) parts.result = *edit.shadow_result;
    parts.values = edit.shadow_values;
    parts.geometry = &edit.shadow_geometry;
    parts.writer = this;
    put_drop_shadow(out, parts);
    return;
  }
  out.put('<');
  out.put(raw->name);
  for (const RawAttribute& attribute : raw->attributes) {
    // Both attributes give way to the single one written after the loop; leaving the target in as
    // well would repeat an attribute, which is not well-formed XML.
    if (edit.fold && (attribute.name == "opacity" || attribute.name == edit.fold->target)) continue;
    const auto documents = std::find_if(edit.documents.begin(), edit.documents.end(),
                                        [&](const DocumentsAttribute& d) { return d.name == attribute.name; });
    if (documents != edit.documents.end()) {
      write_documents_attribute(out, *documents);
      if (doc_.refusal) return;
      continue;
    }
    if (edit.fold && attribute.name == "style" && edit.fold->style) {
      // A fold that leaves the style empty drops the attribute altogether; a fold without a style
      // of its own lets the written one through below.
      if (!edit.fold->style->empty()) {
        out.put(" style=\"");
        out.put_escaped(*edit.fold->style);
        out.put('"');
      }
      continue;
    }
    out.put(' ');
    out.put(attribute.name);
    out.put('=');
    // The source's own quote is kept because the raw value may contain the other kind unescaped.
    out.put(attribute.quote);
    put_attribute_value(out, attribute.name, attribute.value, edit.begin);
    if (doc_.refusal) return;
    out.put(attribute.quote);
  }
  if (edit.fold) out.put_attribute(edit.fold->target, edit.fold->value);
  if (!edit.added_result.empty()) out.put_attribute("result", edit.added_result);
  out.put(raw->tail);
}

void DocumentWriter::write_documents_attribute(MarkupOutput& out, const DocumentsAttribute& attribute) {
  // The value as the parser gave it, each document's reference written again around it.
  out.put(' ');
  out.put(attribute.name);
  out.put("=\"");
  // Offsets here index the decoded value, not the document's text. For a document at 5 to 35 of a
  // 40-character value, 0 to 5 is escaped, the URL is written, then 35 to 40 is escaped. The
  // documents must be in ascending order.
  std::size_t at = 0;
  for (const auto& document : attribute.documents) {
    out.put_escaped(std::string_view(attribute.value).substr(at, document->begin - at));
    put_document_url(out, *document, CustomProperties::Context::Attribute);
    if (doc_.refusal) return;
    at = document->end;
  }
  out.put_escaped(std::string_view(attribute.value).substr(at));
  out.put('"');
}

std::size_t DocumentWriter::write_style(MarkupOutput& out, std::size_t at, StyleEdit& edit) {
  out.put(doc_.text.substr(at, edit.begin - at));
  const std::string& css = doc_.sheet_texts[edit.sheet];
  // A CDATA section ends at the first "]]>", so a sheet containing one cannot be written as a
  // single section and is refused.
  if (css.find("]]>") != std::string::npos) {
    refuse(edit.vars ? cannot_tell_refusal("var() in a style sheet", doc_.refusal_place(edit.line_offset))
                     : embedded_reference_refusal("style", doc_.refusal_place(edit.line_offset)));
    return edit.end;
  }
  // What the edit replaces, in the sheet's order: each value that uses var(), each document's url().
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    const CssSheetDeclaration* declaration = nullptr;
    EmbeddedDocument* document = nullptr;
  };
  std::vector<Piece> pieces;
  if (edit.vars) {
    for (const CssRule& rule : doc_.sheets[edit.sheet].rules) {
      for (const CssSheetDeclaration& d : rule.declarations) {
        // Declarations of custom properties stay as written, even when their own value uses var().
        if (d.declaration.name.starts_with("--") || !mentions_css_var(d.declaration.value)) continue;
        pieces.push_back(Piece{d.value_begin, d.value_end, &d, nullptr});
      }
    }
  }
  for (const auto& document : edit.documents) pieces.push_back(Piece{document->begin, document->end, nullptr, document.get()});
  // Values and documents were gathered separately, so they are sorted into sheet order before the
  // gaps between them are copied.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // A data: URL inside a value that uses var() gives overlapping pieces, such as 10 to 60 and 20
    // to 50, which cannot both be replaced. Pieces that merely touch are accepted.
    if (pieces[i].begin < pieces[i - 1].end) {
      refuse(embedded_reference_refusal("style", doc_.refusal_place(edit.line_offset)));
      return edit.end;
    }
  }
  out.put("<![CDATA[");
  // Taken after the opening marker, so the length checked below is that of the section's content
  // alone.
  const std::size_t section_begin = out.size();
  std::size_t from = 0;
  for (const Piece& piece : pieces) {
    out.put(std::string_view(css).substr(from, piece.begin - from));
    if (piece.declaration) {
      put_substituted(out, piece.declaration->declaration.value, CustomProperties::Context::Cdata, edit.line_offset);
    } else {
      put_document_url(out, *piece.document, CustomProperties::Context::Cdata);
    }
    if (doc_.refusal) return edit.end;
    from = piece.end;
  }
  out.put(std::string_view(css).substr(from));
  if (const std::size_t section = out.size() - section_begin; section > kLongestParsedSection && !doc_.overlong) {
    doc_.overlong = parsed_length_refusal("CDATA section", "style", doc_.where(edit.line_offset), section,
                                          kLongestParsedSection);
  }
  out.put("]]>");
  return edit.end;
}

// Counts the document as it is put back, once; a compressed one is written and compressed again
// here, written into its text only while its rewrite inflates within the bound the one it came as
// did. False when refused.
bool DocumentWriter::count_document(EmbeddedDocument& document) {
  // A size already set means the document was counted before; it stays until forget_count clears
  // it.
  if (document.size) return true;
  std::string text;
  MarkupOutput written = document.compressed ? MarkupOutput(text, document.inflated_limit) : MarkupOutput();
  write_rewritten_document(*document.document, written);
  if (document.document->refusal) {
    refuse(*document.document->refusal);
    return false;
  }
  if (document.document->overlong && !doc_.overlong) doc_.overlong = document.document->overlong;
  if (!document.compressed) {
    document.size = written.size();
    return true;
  }
  // Checked before compressing, because beyond the limit `text` does not hold the whole rewrite.
  if (written.size() > document.inflated_limit) {
    const DocumentPlace& place = document.document->place;
    const auto& largest = largest_growth(*document.document);
    refuse(rewritten_compressed_refusal(place.element, doc_.refusal_place(place.offset), written.size(),
                                        document.inflated_limit, var_growth_cause(largest.name, largest.uses)));
    return false;
  }
  document.deflated = gzip_compressed(text);
  // The size is that of the compressed bytes, as those are what the base64 encodes.
  document.size = document.deflated.size();
  return true;
}

void DocumentWriter::put_document_url(MarkupOutput& out, EmbeddedDocument& document,
                                      CustomProperties::Context context) {
  // Counting comes first even when really writing, since it supplies the size and the compressed
  // bytes used below and brings up any refusal before part of the URL is put.
  if (!count_document(document)) return;
  const auto put_text = [&](std::string_view text) {
    context == CustomProperties::Context::Attribute ? out.put_escaped(text) : out.put(text);
  };
  if (document.in_css_url) out.put("url(");
  out.put("data:");
  put_text(document.header);
  out.put(";base64,");
  if (!out.writes()) {
    // Base64 turns each 3 bytes, or a last group of fewer, into 4 characters: 10 bytes give (10 +
    // 2) / 3 = 4 groups, so 16 characters.
    out.count((*document.size + 2) / 3 * 4);
  } else if (document.compressed) {
    out.put_base64(document.deflated);
  } else {
    // An uncompressed document was only counted so far, so it is written again, now into a string
    // reserved at the counted size.
    std::string text;
    text.reserve(*document.size);
    MarkupOutput text_out(text);
    write_rewritten_document(*document.document, text_out);
    out.put_base64(text);
  }
  if (!document.fragment_id.empty()) {
    out.put('#');
    put_text(document.fragment_id);
  }
  if (document.in_css_url) out.put(')');
}

}  // namespace

void write_rewritten_document(RewrittenDocument& document, MarkupOutput& out) { DocumentWriter(document).write(out); }

void give_up_growing_folds(RewrittenDocument& document, std::size_t excess) {
  DocumentWriter(document).give_up_growing_folds(excess);
}

void give_up_folds(RewrittenDocument& document) {
  for (TagEdit& edit : document.tag_edits) {
    if (edit.fold) edit.give_up_fold();
  }
  document.for_each_embedded([](EmbeddedDocument& embedded) { give_up_folds(*embedded.document); });
}

// Needed between two writes when edits have changed, as count_document would otherwise reuse the
// old sizes and compressed bytes. A refusal is not cleared.
void forget_count(RewrittenDocument& document) {
  document.custom->forget_written();
  document.overlong.reset();
  document.for_each_embedded([](EmbeddedDocument& embedded) {
    forget_count(*embedded.document);
    embedded.size.reset();
    embedded.deflated = std::string();
  });
}

// Searches depth first; on equal bytes the one found first stays, so the outer document wins over
// those it embeds. The reference points into the documents' own data and must not outlive them.
const CustomProperties::Largest& largest_growth(const RewrittenDocument& document) {
  const CustomProperties::Largest* largest = &document.custom->largest();
  document.for_each_embedded([&](const EmbeddedDocument& embedded) {
    const CustomProperties::Largest& inner = largest_growth(*embedded.document);
    if (inner.bytes > largest->bytes) largest = &inner;
  });
  return *largest;
}

}  // namespace palisor::exports
