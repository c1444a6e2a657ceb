#include "export/figure_document_reading.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_css_selectors.hpp"
#include "export/figure_document_references.hpp"
#include "export/figure_embedded_documents.hpp"
#include "export/figure_embedded_reading.hpp"
#include "export/figure_refusals.hpp"
#include "export/figure_shadow_attributes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace palisor::exports {
namespace {

// A token that appears nowhere in the text, so no name made with it can be one of the document's:
// the stem followed by more digits than follow it anywhere in the text (found in one pass).
std::string unused_token(std::string_view text) {
  constexpr std::string_view kStem = "palisor-shadow";
  std::size_t longest = 0;
  bool found = false;
  for (std::size_t at = text.find(kStem); at != std::string_view::npos; at = text.find(kStem, at + 1)) {
    found = true;
    std::size_t digits = at + kStem.size();
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    longest = std::max(longest, digits - at - kStem.size());
  }
  return found ? std::string(kStem) + std::string(longest + 1, '1') : std::string(kStem);
}

enum class Kind : std::uint8_t { Other, Shape, Filter, Primitive, DropShadow, Style, TextPath, ForeignObject, Switch };

Kind kind_of(std::string_view local) {
  if (is_fold_shape(local)) return Kind::Shape;
  if (local == "filter") return Kind::Filter;
  if (local == "feDropShadow") return Kind::DropShadow;
  if (is_filter_primitive(local)) return Kind::Primitive;
  if (local == "style") return Kind::Style;
  if (local == "textPath") return Kind::TextPath;
  if (local == "foreignObject") return Kind::ForeignObject;
  if (local == "switch") return Kind::Switch;
  return Kind::Other;
}

// An element being read.
struct Frame {
  Kind kind = Kind::Other;
  InheritedPaint inherited;
  std::string type, id, classes;    // for the selectors of the sheets
  std::optional<std::size_t> edit;  // its TagEdit
  // For a filter: what its next primitive takes as its input when it names none.
  bool chain_any = false;
  std::optional<std::size_t> chain_edit;  // the previous primitive's TagEdit
  std::string chain_result;
  char chain_quote = '"';
  bool chain_has_result = false;
  std::unordered_set<std::string> results;  // the results its primitives gave so far, as the parser gave them
  // For a style element.
  std::size_t content_begin = 0;
  bool has_children = false;
  std::size_t line_offset = 0;
};

// A start tag being read, for the steps of DocumentReader::start: valid during its event only.
struct ElementStart {
  std::size_t begin = 0;  // its '<', or where the entity reference stands
  bool svg = false;       // in the SVG namespace (or none)
  std::string name;       // as written, with its prefix
  Frame frame;
  std::vector<PlainAttribute> plain;  // its attributes without a namespace
  bool uses_var = false;
  OwnPaint own;
};

class DocumentReader final : public SaxListener {
 public:
  DocumentReader(RewrittenDocument& document, FigureMarkup* markup, ReadingBounds& bounds)
      : doc_(document), markup_(markup), bounds_(bounds), token_(unused_token(document.text)) {}

  // Reads the document; false when it is not well-formed XML.
  bool read() {
    const bool well_formed = read_markup(doc_.text, *this);
    if (well_formed) finish_reading();
    return well_formed;
  }

  // SaxListener
  void start(const SaxStart& tag) override;
  void end(bool in_entity, std::size_t end) override;
  void text(std::string_view text) override {
    if (!frames_.empty() && frames_.back().kind == Kind::Style && sheet_text_) *sheet_text_ += text;
    if (!refusable_.empty() && !css_trimmed(text).empty()) refuse_content();
  }
  void instruction(std::string_view target, std::string_view data, std::size_t end) override {
    std::string name(target);
    for (char& c : name) c = ascii_lower(c);
    if (name != "xml-stylesheet") return;
    sheet_unsure_ = true;
    found_outside(linked_style_sheet(data));
    if (const auto href = loaded_style_sheet_href(data); href && target == "xml-stylesheet") {
      read_loaded_sheet(*href, ReferencePlace::SheetLink, {"an xml-stylesheet instruction", "?xml-stylesheet?", end}, 0);
    }
  }
  void offsets_lost(std::string_view reason) override {
    offsets_ = false;
    offsets_reason_ = std::string(reason);
  }

 private:
  // Every place the reader names is a refusal's.
  std::string where(std::size_t offset) const { return doc_.refusal_place(offset); }
  void refuse(std::string words) { doc_.refuse(std::move(words)); }

  void found_outside(OutsideStyleSheet outside) {
    if (outside == OutsideStyleSheet::None) return;
    if (markup_) {
      if (markup_->outside == OutsideStyleSheet::None) markup_->outside = outside;
    } else if (auto words = outside_style_sheet_refusal(outside)) {
      // An embedded document's sheet from outside is left out as the figure's would be.
      refuse(*words);
    }
  }

  void refuse_content() {
    if (doc_.refusal) return;  // only the first refusal is kept: its words cost a look at the text
    const Frame& frame = frames_[refusable_.back()];
    refuse(cannot_draw_refusal(frame.kind == Kind::TextPath ? "textPath" : "foreignObject", where(frame.line_offset)));
  }

  // Whether an edit can be made where the tag stands; refuses `what` with the reason when not.
  bool editable(const SaxStart& tag, std::size_t offset, const std::function<std::string(std::string_view)>& what) {
    if (tag.in_entity) {
      refuse(what(" inside an XML entity" + where(offset)));
      return false;
    }
    if (!offsets_) {
      refuse(what(offsets_reason_ + where(offset)));
      return false;
    }
    return true;
  }

  std::size_t new_edit(std::size_t begin, std::size_t end, std::string_view element) {
    TagEdit edit;
    edit.begin = begin;
    edit.end = end;
    edit.tag_end = end;
    edit.element = std::string(element);
    doc_.tag_edits.push_back(std::move(edit));
    return doc_.tag_edits.size() - 1;
  }

  std::size_t edit_of(Frame& frame, std::size_t begin, std::size_t end, std::string_view element) {
    if (!frame.edit) frame.edit = new_edit(begin, end, element);
    return *frame.edit;
  }

  // The steps of start(), one per kind of element, in their order.
  ElementStart begin_element(const SaxStart& tag);
  void read_root(const SaxStart& tag, ElementStart& element);
  void read_left_out_content(ElementStart& element);
  void read_paint(const SaxStart& tag, ElementStart& element);
  void read_references(const SaxStart& tag, ElementStart& element);
  void read_filter_child(const SaxStart& tag, ElementStart& element);
  void read_drop_shadow(const SaxStart& tag, ElementStart& element, Frame& filter);
  void read_primitive(const SaxStart& tag, ElementStart& element, Frame& filter);
  void read_style_start(const SaxStart& tag, ElementStart& element);

  // An attribute whose embedded documents are written again in its place.
  void add_documents_attribute(const SaxStart& tag, ElementStart& element, const SaxAttribute& attribute,
                               std::vector<std::unique_ptr<EmbeddedDocument>> documents);

  // The steps of end() for a style element, and of the end of the document.
  void finish_style(const Frame& frame, bool in_entity, std::size_t end);
  void read_sheet(std::size_t index, std::size_t offset);
  void note_unsure_sheet(std::string_view css, std::size_t offset);
  // Where a style sheet loaded from a data: URL is named: the words for it, the element its
  // documents are embedded in, and where that stands.
  struct SheetReference {
    std::string_view how;
    std::string_view element;
    std::size_t offset = 0;
  };
  void read_loaded_sheet(std::string_view reference, ReferencePlace place, const SheetReference& named,
                         std::size_t depth);
  void finish_reading();
  std::optional<OpacityFold> fold_with_values(const TagEdit& edit);

  RewrittenDocument& doc_;
  FigureMarkup* markup_;
  ReadingBounds& bounds_;
  std::string token_;

  std::vector<Frame> frames_;
  std::vector<std::size_t> refusable_;  // the frames of a textPath or foreignObject being read
  std::string* sheet_text_ = nullptr;
  bool sheet_sets_paint_ = false;
  bool sheet_unsure_ = false;
  std::optional<std::size_t> unread_colour_sheet_;  // a sheet not read that may set a shadow's colour
  bool include_ = false;
  bool use_ = false;
  bool root_seen_ = false;
  bool offsets_ = true;
  std::string offsets_reason_;
  std::size_t names_ = 0;
};

void DocumentReader::start(const SaxStart& tag) {
  ElementStart element = begin_element(tag);
  read_root(tag, element);
  read_left_out_content(element);
  read_paint(tag, element);
  read_references(tag, element);
  read_filter_child(tag, element);
  read_style_start(tag, element);
  frames_.push_back(std::move(element.frame));
}

ElementStart DocumentReader::begin_element(const SaxStart& tag) {
  ElementStart element;
  // Inside an entity the tag is not in the text: its place is the reference's.
  element.begin = tag.in_entity ? tag.end : doc_.text.rfind('<', tag.end);
  element.svg = tag.uri.empty() || tag.uri == kSvgNamespace;
  element.name = tag.prefix.empty() ? std::string(tag.local) : fmt::format("{}:{}", tag.prefix, tag.local);
  Frame& frame = element.frame;
  frame.inherited = frames_.empty() ? InheritedPaint{} : frames_.back().inherited;
  frame.kind = element.svg ? kind_of(tag.local) : Kind::Other;
  frame.type = std::string(tag.local);
  frame.line_offset = element.begin;
  if (tag.uri == kXIncludeNamespace) include_ = true;
  if (element.svg && tag.local == "use") use_ = true;
  if (!frames_.empty() && frames_.back().kind == Kind::Style) frames_.back().has_children = true;
  for (const SaxAttribute& attribute : tag.attributes) {
    if (!attribute.uri.empty()) continue;
    element.plain.push_back(PlainAttribute{attribute.local, attribute.value});
    if (mentions_css_var(attribute.value) && attribute_holds_property_value(attribute.local)) {
      element.uses_var = true;
    }
    if (attribute.local == "id") frame.id = std::string(attribute.value);
    if (attribute.local == "class") frame.classes = std::string(attribute.value);
    if (attribute.local == "style") {
      doc_.custom->note_style_attribute(attribute.value, !root_seen_ && doc_.embedding != Embedding::Include);
    }
  }
  return element;
}

void DocumentReader::read_root(const SaxStart& tag, ElementStart& element) {
  if (root_seen_) return;
  root_seen_ = true;
  if (doc_.embedding != Embedding::Include) doc_.custom->set_root_classes(element.frame.classes);
  if (!markup_) return;
  for (const char* side : {"width", "height"}) {
    if (const auto value = plain_attribute(tag, side); value && size_attribute_unreadable(*value)) {
      markup_->size_unreadable = true;
    }
  }
}

void DocumentReader::read_left_out_content(ElementStart& element) {
  const Kind kind = element.frame.kind;
  if (kind == Kind::TextPath ||
      (kind == Kind::ForeignObject &&
       std::none_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.kind == Kind::Switch; }))) {
    refusable_.push_back(frames_.size());
  }
  if (!refusable_.empty() && refusable_.back() < frames_.size()) refuse_content();
}

void DocumentReader::read_paint(const SaxStart& tag, ElementStart& element) {
  Frame& frame = element.frame;
  const std::size_t begin = element.begin;
  element.own = read_own_paint(element.plain);
  const OwnPaint& own = element.own;
  const InheritedPaint parent = frame.inherited;
  frame.inherited = inherited_by_children(frame.inherited, own);

  if (element.uses_var && editable(tag, begin, [](std::string_view w) { return cannot_tell_refusal("var()", w); })) {
    doc_.tag_edits[edit_of(frame, begin, tag.end, element.name)].vars = true;
  }
  if (frame.kind != Kind::Shape || tag.in_entity || !offsets_ || !own.value(FoldProperty::Opacity)) return;
  if (element.uses_var) {
    TagEdit& edit = doc_.tag_edits[edit_of(frame, begin, tag.end, element.name)];
    edit.fold_parent = parent;
    for (const PlainAttribute& attribute : element.plain) {
      edit.fold_attributes.emplace_back(std::string(attribute.name), std::string(attribute.value));
    }
    edit.fold_reachable_by_use = frame.inherited.id_scope;
  } else if (auto fold = opacity_fold(parent, own, tag.local == "line")) {
    TagEdit& edit = doc_.tag_edits[edit_of(frame, begin, tag.end, element.name)];
    edit.fold = std::move(fold);
    edit.fold_reachable_by_use = frame.inherited.id_scope;
  }
}

void DocumentReader::read_references(const SaxStart& tag, ElementStart& element) {
  if (doc_.refusal) return;  // a refused figure reads no more documents
  if (auto href = read_href_document(tag, element.name, element.begin, doc_, bounds_)) {
    std::vector<std::unique_ptr<EmbeddedDocument>> documents;
    documents.push_back(std::move(href->document));
    add_documents_attribute(tag, element, *href->attribute, std::move(documents));
  }
  if (doc_.refusal || !element.svg) return;
  // url() in a presentation attribute or in the style attribute.
  for (const SaxAttribute& attribute : tag.attributes) {
    if (!attribute.uri.empty() || !(attribute.local == "style" || is_reference_property(attribute.local, true)) ||
        attribute.value.find('(') == std::string_view::npos) {
      continue;
    }
    std::vector<std::unique_ptr<EmbeddedDocument>> documents;
    for (const CssUrl& url : css_urls(attribute.value)) {
      auto document = read_url_document(url, element.name, element.begin, doc_, bounds_);
      if (doc_.refusal) return;
      if (document) documents.push_back(std::move(document));
    }
    if (documents.empty()) continue;
    if (mentions_css_var(attribute.value)) {
      refuse(embedded_reference_refusal(element.name, where(element.begin)));
      return;
    }
    add_documents_attribute(tag, element, attribute, std::move(documents));
    if (doc_.refusal) return;
  }
}

void DocumentReader::add_documents_attribute(const SaxStart& tag, ElementStart& element, const SaxAttribute& attribute,
                                             std::vector<std::unique_ptr<EmbeddedDocument>> documents) {
  const std::string_view name = element.name;
  if (!editable(tag, element.begin, [&](std::string_view w) { return embedded_reference_refusal(name, w); })) {
    return;
  }
  // The attribute as written, which the edit replaces.
  const auto raw = raw_tag(doc_.text.substr(element.begin, tag.end - element.begin));
  const std::string written_name =
      attribute.prefix.empty() ? std::string(attribute.local) : fmt::format("{}:{}", attribute.prefix, attribute.local);
  const RawAttribute* written = raw ? raw_attribute(*raw, written_name) : nullptr;
  // Written again from the value the parser gave, which shows no declared entity's text.
  if (!written || !attribute_text(written->value)) {
    refuse(embedded_reference_refusal(name, where(element.begin)));
    return;
  }
  doc_.tag_edits[edit_of(element.frame, element.begin, tag.end, name)].documents.push_back(
      DocumentsAttribute{std::string(written->name), std::string(attribute.value), std::move(documents)});
}

void DocumentReader::read_filter_child(const SaxStart& tag, ElementStart& element) {
  if (frames_.empty() || frames_.back().kind != Kind::Filter) return;
  Frame& filter = frames_.back();
  if (element.frame.kind == Kind::DropShadow &&
      editable(tag, element.begin, [](std::string_view w) { return cannot_draw_refusal("feDropShadow", w); })) {
    read_drop_shadow(tag, element, filter);
  } else if (element.frame.kind == Kind::Primitive) {
    read_primitive(tag, element, filter);
  }
}

void DocumentReader::read_drop_shadow(const SaxStart& tag, ElementStart& element, Frame& filter) {
  Frame& frame = element.frame;
  const std::size_t begin = element.begin;
  TagEdit& edit = doc_.tag_edits[edit_of(frame, begin, tag.end, element.name)];
  edit.shadow = true;
  edit.shadow_prefix = tag.prefix.empty() ? std::string() : fmt::format("{}:", tag.prefix);
  const auto raw = raw_tag(doc_.text.substr(begin, tag.end - begin));
  const RawAttribute* in = raw ? raw_attribute(*raw, "in") : nullptr;
  const RawAttribute* result = raw ? raw_attribute(*raw, "result") : nullptr;
  if (!raw) refuse(cannot_draw_refusal("feDropShadow", where(begin)));
  // Its own attributes as Filter Effects reads them (export/figure_shadow_attributes): an input
  // naming no earlier result is as none given, a result librsvg reads no name in is written as none.
  std::vector<ShadowAttributeValue> own;
  for (const PlainAttribute& attribute : element.plain) own.push_back({attribute.name, attribute.value});
  auto geometry = read_shadow_geometry(own);
  const auto input = read_shadow_input(plain_attribute(tag, "in"), [&](std::string_view name) {
    return filter.results.contains(std::string(name));
  });
  if (!geometry || !input) {
    refuse(shadow_attribute_refusal(!geometry ? geometry.error() : input.error(), where(begin)));
    return;
  }
  edit.shadow_geometry = std::move(*geometry);
  const auto decoded_result = plain_attribute(tag, "result");
  if (decoded_result && !decoded_result->empty()) filter.results.emplace(*decoded_result);
  if (decoded_result && !librsvg_result_name(*decoded_result)) result = nullptr;
  if (in && *input != ShadowInput::Previous) {
    edit.shadow_input = std::string(in->value);
    edit.shadow_input_quote = in->quote;
  } else if (filter.chain_any) {
    // The previous primitive's result, named here when it has none; one the rewrite cannot
    // name (inside an XML entity) cannot be read by name.
    if (!filter.chain_has_result && !filter.chain_edit) {
      refuse(cannot_draw_refusal("feDropShadow", where(begin)));
    } else if (!filter.chain_has_result) {
      filter.chain_result = fmt::format("{}-{}-input", token_, ++names_);
      filter.chain_has_result = true;
      filter.chain_quote = '"';
      if (filter.chain_edit) {
        TagEdit& previous = doc_.tag_edits[*filter.chain_edit];
        if (previous.shadow) {
          previous.shadow_result = filter.chain_result;
        } else {
          previous.added_result = filter.chain_result;
        }
      }
    }
    edit.shadow_input = filter.chain_result;
    edit.shadow_input_quote = filter.chain_quote;
  }
  const std::string stem = fmt::format("{}-{}", token_, ++names_);
  edit.shadow_offset_name = stem + "-offset";
  if (result) edit.shadow_result = std::string(result->value);
  for (const Frame& f : frames_) {
    edit.shadow_path_types.push_back(f.type);
    edit.shadow_path_ids.push_back(f.id);
    edit.shadow_path_classes.push_back(f.classes);
  }
  edit.shadow_path_types.push_back(frame.type);
  edit.shadow_path_ids.push_back(frame.id);
  edit.shadow_path_classes.push_back(frame.classes);
  for (const PlainAttribute& attribute : element.plain) {
    edit.shadow_attributes.emplace_back(std::string(attribute.name), std::string(attribute.value));
  }
  // The next primitive without `in` takes the merge's result, which holds no name yet when
  // the shadow has none.
  filter.chain_any = true;
  filter.chain_edit = frame.edit;
  filter.chain_has_result = result != nullptr && !result->value.empty();
  filter.chain_result = filter.chain_has_result ? std::string(result->value) : std::string();
  filter.chain_quote = result ? result->quote : '"';
}

void DocumentReader::read_primitive(const SaxStart& tag, ElementStart& element, Frame& filter) {
  filter.chain_any = true;
  filter.chain_edit.reset();
  // A result librsvg reads no name in (empty, a number) names nothing, and cannot be given a name
  // beside it.
  const auto result = plain_attribute(tag, "result");
  if (result && !result->empty()) filter.results.emplace(*result);
  filter.chain_has_result = result && librsvg_result_name(*result);
  filter.chain_result = filter.chain_has_result ? std::string(*result) : std::string();
  if (filter.chain_has_result) {
    const auto raw = raw_tag(doc_.text.substr(element.begin, tag.end - element.begin));
    const RawAttribute* written = raw ? raw_attribute(*raw, "result") : nullptr;
    filter.chain_result = written ? std::string(written->value) : filter.chain_result;
    filter.chain_quote = written ? written->quote : '"';
  } else if (!result && !tag.in_entity && offsets_) {
    // Named only if a drop shadow after it reads it.
    filter.chain_edit = edit_of(element.frame, element.begin, tag.end, element.name);
  }
}

void DocumentReader::read_style_start(const SaxStart& tag, ElementStart& element) {
  if (element.frame.kind != Kind::Style) return;
  element.frame.content_begin = tag.end < doc_.text.size() && doc_.text[tag.end] == '/' ? tag.end : tag.end + 1;
  doc_.sheet_texts.emplace_back();
  sheet_text_ = &doc_.sheet_texts.back();
}

void DocumentReader::end(bool in_entity, std::size_t end) {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.edit && doc_.tag_edits[*frame.edit].shadow && !in_entity) doc_.tag_edits[*frame.edit].end = end;
  if (frame.kind == Kind::Style && sheet_text_) finish_style(frame, in_entity, end);
  if (!refusable_.empty() && refusable_.back() == frames_.size() - 1) refusable_.pop_back();
  frames_.pop_back();
}

void DocumentReader::finish_style(const Frame& frame, bool in_entity, std::size_t end) {
  const std::size_t index = doc_.sheet_texts.size() - 1;
  sheet_text_ = nullptr;
  read_sheet(index, frame.line_offset);
  if (doc_.refusal) return;
  bool vars = false;
  if (index < doc_.sheets.size()) {
    for (const CssRule& rule : doc_.sheets[index].rules) {
      for (const CssSheetDeclaration& d : rule.declarations) {
        if (!d.declaration.name.starts_with("--") && mentions_css_var(d.declaration.value)) vars = true;
      }
    }
  }
  // The documents its url() references embed, read whether or not its rules could be.
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
  for (const CssUrl& url : css_urls(doc_.sheet_texts[index])) {
    auto document = read_url_document(url, "style", frame.line_offset, doc_, bounds_);
    if (doc_.refusal) return;
    if (document) documents.push_back(std::move(document));
  }
  if (!vars && documents.empty()) return;
  if (in_entity || !offsets_ || frame.has_children) {
    refuse(vars ? cannot_tell_refusal("var() in a style sheet", where(frame.line_offset))
                : embedded_reference_refusal("style", where(frame.line_offset)));
    return;
  }
  StyleEdit edit;
  edit.begin = frame.content_begin;
  edit.end = doc_.text.rfind("</", end);
  edit.line_offset = frame.line_offset;
  edit.sheet = index;
  edit.vars = vars;
  edit.documents = std::move(documents);
  doc_.style_edits.push_back(std::move(edit));
}

void DocumentReader::read_sheet(std::size_t index, std::size_t offset) {
  const std::string& css = doc_.sheet_texts[index];
  found_outside(imported_style_sheet(css));
  for (const std::string& url : imported_style_sheets(css)) {
    read_loaded_sheet(url, ReferencePlace::SheetImport, {"an @import of the <style>", "style", offset}, 0);
    if (doc_.refusal) return;
  }
  // A style sheet may set any of the properties a fold reads, on any element: the folds are kept
  // only when no sheet can.
  static constexpr std::string_view kSheetWords[] = {"opacity", "fill",  "stroke",    "marker", "filter", "mask",
                                                     "clip",    "blend", "isolation", "\\",     "@import"};
  std::string lowered(css);
  for (char& c : lowered) c = ascii_lower(c);
  for (std::string_view word : kSheetWords) {
    if (lowered.find(word) != std::string::npos) sheet_sets_paint_ = true;
  }
  auto sheet = read_css_sheet(css);
  while (doc_.sheets.size() < index) doc_.sheets.emplace_back();
  if (!sheet) {
    doc_.sheets.emplace_back();
    note_unsure_sheet(css, offset);
    if (mentions_css_var(css)) refuse(cannot_tell_refusal("var() in a style sheet", where(offset)));
    return;
  }
  for (const CssRule& rule : sheet->rules) doc_.custom->note_rule(rule.selectors, rule.declarations);
  for (std::string_view name : sheet->conditional_custom_properties) doc_.custom->note_conditional(name);
  doc_.sheets.push_back(std::move(*sheet));
}

void DocumentReader::note_unsure_sheet(std::string_view css, std::size_t offset) {
  // Rules the reading is not sure of: every custom property they may declare is unsure, and a
  // colour they may give a drop shadow's primitives cannot be told.
  std::string lowered(css);
  for (char& c : lowered) c = ascii_lower(c);
  for (std::string_view word : {"color", "flood", "\\"}) {
    if (!unread_colour_sheet_ && lowered.find(word) != std::string::npos) unread_colour_sheet_ = offset;
  }
  doc_.custom->note_unsure_names(css, ":;{}");
}

void DocumentReader::read_loaded_sheet(std::string_view reference, ReferencePlace place, const SheetReference& named,
                                       std::size_t depth) {
  // Only a data: URL loads (one named elsewhere is refused as a sheet from outside), as the table
  // says: of type text/css, and without a fragment.
  const auto url = read_data_url(reference);
  if (!url || doc_.refusal) return;
  const DocumentReference& row =
      style_sheet_reference(place, url->fragment ? ReferenceFragment::With : ReferenceFragment::Without);
  if (row.action == ReferenceAction::Kept) return;
  const auto css = data_style_sheet(*url);
  if (!css) return;
  if (doc_.depth + depth + 1 >= kFigureEmbeddingDepth) {
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::TooDeep, named.element, where(named.offset)));
    return;
  }
  // Its rules are the figure's, unread: no fold is made, and what they may declare is unsure.
  sheet_sets_paint_ = true;
  note_unsure_sheet(*css, named.offset);
  // What the rewrite would change in it cannot be written again inside its URL.
  if (mentions_css_var(*css)) {
    refuse(loaded_style_sheet_refusal(named.how, where(named.offset)));
    return;
  }
  for (const CssUrl& css_url : css_urls(*css)) {
    const auto document = read_url_document(css_url, named.element, named.offset, doc_, bounds_);
    if (doc_.refusal) return;
    if (document) {
      refuse(loaded_style_sheet_refusal(named.how, where(named.offset)));
      return;
    }
  }
  // Its own @import rules, which librsvg follows in turn; one named elsewhere is refused too.
  found_outside(imported_style_sheet(*css));
  for (const std::string& imported : imported_style_sheets(*css)) {
    read_loaded_sheet(imported, ReferencePlace::SheetImport, named, depth + 1);
    if (doc_.refusal) return;
  }
}

void DocumentReader::finish_reading() {
  // What a fold needs of the whole document: no sheet that may set a paint, no include, and no
  // <use> that may reach the shape.
  const bool folds = !sheet_sets_paint_ && !sheet_unsure_ && !include_ && doc_.embedding != Embedding::Include;
  std::vector<ShadowRule> rules;
  std::size_t order = 0;
  for (const CssSheet& sheet : doc_.sheets) {
    for (const CssRule& rule : sheet.rules) {
      rules.push_back(ShadowRule{rule.selectors, rule.declarations, order});
      order += rule.declarations.size();
    }
  }
  std::size_t previous_end = 0;
  for (TagEdit& edit : doc_.tag_edits) {
    if (edit.fold_parent && folds) edit.fold = fold_with_values(edit);
    // A shape with an id may be reached by a <use>, or from outside when the document is a resource.
    const bool reached = edit.fold_reachable_by_use && (use_ || doc_.embedding == Embedding::Resource);
    // A fold is only an optimisation: it is not made where an attribute's documents are rewritten.
    const bool fold = edit.fold && folds && !reached && edit.documents.empty();
    if (!fold) edit.fold.reset();
    edit.active = edit.edited();
    if (!edit.active) continue;
    if (edit.shadow && !edit.documents.empty()) {
      refuse(uncombinable_rewrite_refusal("feDropShadow", where(edit.begin)));
      return;
    }
    if (edit.begin < previous_end) {
      // An element inside a drop shadow that must be rewritten too.
      refuse(uncombinable_rewrite_refusal("feDropShadow", where(edit.begin)));
      return;
    }
    previous_end = edit.end;
  }
  std::erase_if(doc_.tag_edits, [](const TagEdit& edit) { return !edit.active; });
  // The sheets' values for each drop shadow, its id and class and type as the selectors see them.
  for (TagEdit& edit : doc_.tag_edits) {
    if (edit.shadow && unread_colour_sheet_) {
      refuse(shadow_style_sheet_refusal(figure_place(line_of(doc_.text, *unread_colour_sheet_), {}), where(edit.begin)));
      return;
    }
    if (!edit.shadow || rules.empty()) continue;
    std::vector<CssElement> path;
    for (std::size_t i = 0; i < edit.shadow_path_types.size(); ++i) {
      path.push_back(CssElement{edit.shadow_path_types[i], edit.shadow_path_ids[i], edit.shadow_path_classes[i]});
    }
    std::optional<CssDeclarationList> style;
    std::vector<WrittenAttribute> attributes;
    for (const auto& [name, value] : edit.shadow_attributes) {
      if (name == "style") {
        style = css_declaration_list(value);
        if (!style) {
          refuse(shadow_attribute_refusal("style", where(edit.begin)));
          return;
        }
      } else {
        attributes.push_back(WrittenAttribute{name, value, '"'});
      }
    }
    const std::span<const CssDeclaration> declarations = style ? std::span(style->declarations)
                                                               : std::span<const CssDeclaration>();
    auto values = shadow_cascade(rules, ShadowElement{path, declarations, attributes});
    if (!values) {
      refuse(shadow_style_rule_refusal(values.error(), where(edit.begin)));
      return;
    }
    edit.shadow_values = std::move(*values);
  }
  std::sort(doc_.style_edits.begin(), doc_.style_edits.end(),
            [](const StyleEdit& a, const StyleEdit& b) { return a.begin < b.begin; });
}

std::optional<OpacityFold> DocumentReader::fold_with_values(const TagEdit& edit) {
  // The shape's values with their var() written out, each as short as a paint is; a use whose
  // value cannot be told is no fold (and is refused when the tag is written).
  constexpr std::size_t kLongestValue = 4096;
  std::vector<std::string> values;
  values.reserve(edit.fold_attributes.size());
  for (const auto& [name, value] : edit.fold_attributes) {
    if (!attribute_holds_property_value(name)) {
      values.push_back(value);
      continue;
    }
    const auto uses = css_var_uses(value);
    if (!uses) return std::nullopt;
    std::string text;
    std::size_t at = 0;
    for (const CssVarUse& use : *uses) {
      const auto resolution = doc_.custom->resolve(use);
      const bool told = resolution.outcome == CustomProperties::Outcome::Value ||
                        resolution.outcome == CustomProperties::Outcome::Fallback;
      if (!told || text.size() + resolution.text.size() > kLongestValue) return std::nullopt;
      text.append(value, at, use.begin - at);
      text.append(resolution.text);
      at = use.end;
    }
    text.append(value, at);
    values.push_back(std::move(text));
  }
  std::vector<PlainAttribute> attributes;
  for (std::size_t i = 0; i < values.size(); ++i) attributes.push_back({edit.fold_attributes[i].first, values[i]});
  const std::string_view element = edit.element;
  const bool line = element.substr(element.find(':') + 1) == "line";
  return opacity_fold(*edit.fold_parent, read_own_paint(attributes), line);
}

}  // namespace

bool read_rewritten_document(RewrittenDocument& document, FigureMarkup* markup, ReadingBounds& bounds) {
  return DocumentReader(document, markup, bounds).read();
}

}  // namespace palisor::exports
