#include "export/figure_rewrite.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_css_selectors.hpp"
#include "export/figure_custom_properties.hpp"
#include "export/figure_embedded_documents.hpp"
#include "export/figure_markup_output.hpp"
#include "export/figure_opacity_fold.hpp"
#include "export/figure_refusals.hpp"
#include "export/figure_sax_reading.hpp"
#include "export/figure_shadow_rewrite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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

// How a document is embedded in the one that holds it: as an image (<image>, <feImage>), included
// (<xi:include>, which shares the holder's custom properties), or as a resource whose element a
// fragment names (<use>, <feImage>, url() in a property).
enum class Embedding { None, Image, Include, Resource };

// What every document of one figure shares: the markup's bound, and the bytes of compressed
// documents inflated so far, which that bound also holds.
struct ReadingBounds {
  std::size_t markup_limit = kFigureMarkupLimit;
  std::size_t inflated = 0;
};

class DocumentRewriter;

// A document embedded as a data: URL, and where its reference lies in the text an edit writes (an
// attribute's value as the parser gave it, or a style sheet's text). Owns all it holds.
struct EmbeddedDocument {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool in_css_url = false;  // the reference is a url(), written again as one
  std::string header;       // the data: URL's header, as written, without its ";base64"
  std::string fragment_id;  // the element it names; empty for none
  std::string bytes;        // the document, inflated when it was compressed
  std::unique_ptr<DocumentRewriter> rewriter;
  std::optional<std::size_t> size;  // the rewritten document's bytes, once counted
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
  std::string element;          // its name as written
  bool vars = false;            // an attribute uses var()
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
  bool active = false;  // decided once the whole document is read
};

// An element being read.
struct Frame {
  Kind kind = Kind::Other;
  InheritedPaint inherited;
  std::string type, id, classes;  // for the selectors of the sheets
  std::optional<std::size_t> edit;  // its TagEdit
  // For a filter: what its next primitive takes as its input when it names none.
  bool chain_any = false;
  std::optional<std::size_t> chain_edit;  // the previous primitive's TagEdit
  std::string chain_result;
  char chain_quote = '"';
  bool chain_has_result = false;
  // For a style element.
  std::size_t content_begin = 0;
  bool has_children = false;
  std::size_t line_offset = 0;
};

// A style element whose sheet uses var() or embeds documents: its text in the document, the sheet
// as read, and the documents its url() references embed, in their order in the sheet's text.
struct StyleEdit {
  std::size_t begin = 0;  // past its start tag
  std::size_t end = 0;    // at its end tag
  std::size_t line_offset = 0;
  std::size_t sheet = 0;  // in sheets_
  bool vars = false;
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
};

// A start tag being read, for the steps of DocumentRewriter::start: valid during its event only.
struct ElementStart {
  std::size_t begin = 0;  // its '<', or where the entity reference stands
  bool svg = false;       // in the SVG namespace (or none)
  std::string name;       // as written, with its prefix
  Frame frame;
  std::vector<PlainAttribute> plain;  // its attributes without a namespace
  bool uses_var = false;
  OwnPaint own;
};

// The place of a document: the line of the element that embeds it in its holder, and the holder's.
struct DocumentPlace {
  const DocumentRewriter* holder = nullptr;
  std::string element;
  std::size_t offset = 0;
};

class DocumentRewriter final : public SaxListener, public ShadowValueWriter {
 public:
  DocumentRewriter(std::string_view text, std::size_t depth, DocumentPlace place, Embedding embedding,
                   CustomProperties* shared, FigureMarkup* markup, ReadingBounds* bounds)
      : text_(text),
        depth_(depth),
        place_(std::move(place)),
        embedding_(embedding),
        token_(unused_token(text)),
        custom_(shared ? shared : &own_custom_),
        markup_(markup),
        bounds_(bounds) {}

  // Reads the document; false when it is not well-formed XML.
  bool read() {
    const bool well_formed = read_markup(text_, *this);
    if (well_formed) finish_reading();
    return well_formed;
  }

  const std::optional<std::string>& refusal() const { return refusal_; }
  bool edited() const { return !tag_edits_.empty() || !style_edits_.empty(); }

  // Writes the document, its edits made; a refusal found while writing (a var() whose value cannot
  // be told) is kept and the writing stops.
  void write(MarkupOutput& out) {
    std::size_t at = 0;
    std::size_t next_style = 0;
    for (TagEdit& edit : tag_edits_) {
      if (!edit.active) continue;  // a fold given up, and nothing else to edit
      while (next_style < style_edits_.size() && style_edits_[next_style].begin < edit.begin) {
        at = write_style(out, at, style_edits_[next_style++]);
        if (refusal_) return;
      }
      out.put(text_.substr(at, edit.begin - at));
      write_tag(out, edit);
      if (refusal_) return;
      at = edit.end;
    }
    while (next_style < style_edits_.size()) {
      at = write_style(out, at, style_edits_[next_style++]);
      if (refusal_) return;
    }
    out.put(text_.substr(at));
  }

  // A fold only spares the shape a layer of its own: those that grow the markup are given up, the
  // largest growth first, until `excess` bytes are freed or none is left.
  void give_up_growing_folds(std::size_t excess) {
    std::vector<std::pair<std::size_t, TagEdit*>> growing;
    for (TagEdit& edit : tag_edits_) {
      if (!edit.active || !edit.fold) continue;
      MarkupOutput folded;
      write_tag(folded, edit);
      std::size_t unfolded = edit.end - edit.begin;
      if (edit.vars) {
        std::optional<OpacityFold> fold = std::move(edit.fold);
        edit.fold.reset();
        MarkupOutput written;
        write_tag(written, edit);
        unfolded = written.size();
        edit.fold = std::move(fold);
      }
      if (folded.size() > unfolded) growing.emplace_back(folded.size() - unfolded, &edit);
    }
    std::stable_sort(growing.begin(), growing.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t freed = 0;
    for (const auto& [growth, edit] : growing) {
      if (freed >= excess) break;
      give_up_fold(*edit);
      freed += growth;
    }
  }

  // Calls `act` on every document this one embeds, in attributes and in style sheets.
  template <typename Act>
  void for_each_document(Act&& act) const {
    for (const TagEdit& edit : tag_edits_) {
      for (const DocumentsAttribute& attribute : edit.documents) {
        for (const auto& document : attribute.documents) act(*document);
      }
    }
    for (const StyleEdit& edit : style_edits_) {
      for (const auto& document : edit.documents) act(*document);
    }
  }

  // Forgets what the last count wrote out, here and in every document embedded, each of which is
  // counted again with the next count.
  void forget_count() {
    custom_->forget_written();
    for_each_document([](EmbeddedDocument& document) {
      document.rewriter->forget_count();
      document.size.reset();
    });
  }

  // Gives up every fold, of this document and of the documents it embeds; an embedded document's
  // size is counted again by the next count (forget_count).
  void give_up_folds() {
    for (TagEdit& edit : tag_edits_) {
      if (edit.fold) give_up_fold(edit);
    }
    for_each_document([](EmbeddedDocument& document) { document.rewriter->give_up_folds(); });
  }

  std::string place_words() const {
    if (!place_.holder) return {};
    return embedded_document_place(place_.element, line_of(place_.holder->text_, place_.offset),
                                   place_.holder->place_words());
  }

  // The custom property written out most, in bytes, in this document and those it embeds.
  const CustomProperties::Largest& largest_growth() const {
    const CustomProperties::Largest* largest = &custom_->largest();
    for_each_document([&](const EmbeddedDocument& document) {
      const CustomProperties::Largest& inner = document.rewriter->largest_growth();
      if (inner.bytes > largest->bytes) largest = &inner;
    });
    return *largest;
  }

  // ShadowValueWriter
  void attribute_value(MarkupOutput& out, const WrittenAttribute& attribute) override {
    put_attribute_value(out, attribute.name, attribute.value, current_line_);
  }
  void declaration_value(MarkupOutput& out, std::string_view value) override {
    if (!mentions_css_var(value)) {
      out.put_escaped(value);
      return;
    }
    put_substituted(out, value, CustomProperties::Context::Attribute, current_line_);
  }

  // SaxListener
  void start(const SaxStart& tag) override;
  void end(bool in_entity, std::size_t end) override;
  void text(std::string_view text) override {
    if (!frames_.empty() && frames_.back().kind == Kind::Style && sheet_text_) *sheet_text_ += text;
    if (!refusable_.empty() && !css_trimmed(text).empty()) refuse_content();
  }
  void instruction(std::string_view target, std::string_view data) override {
    std::string name(target);
    for (char& c : name) c = ascii_lower(c);
    if (name == "xml-stylesheet") {
      sheet_unsure_ = true;
      found_outside(linked_style_sheet(data));
    }
  }
  void offsets_lost(std::string_view reason) override {
    offsets_ = false;
    offsets_reason_ = std::string(reason);
  }

 private:
  std::string where(std::size_t offset) const { return figure_place(line_of(text_, offset), place_words()); }

  void refuse(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
  }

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
    if (refusal_) return;  // only the first refusal is kept: its words cost a look at the text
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
    tag_edits_.push_back(std::move(edit));
    return tag_edits_.size() - 1;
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

  // Embedded documents: the one an href names, those url() references name, and the reading of one.
  void read_href(const SaxStart& tag, ElementStart& element);
  std::unique_ptr<EmbeddedDocument> read_css_url(const CssUrl& url, std::string_view element, std::size_t offset);
  std::unique_ptr<EmbeddedDocument> read_document(const DataUrl& url, Embedding embedding, std::string_view element,
                                                  std::size_t offset);
  void add_documents_attribute(const SaxStart& tag, ElementStart& element, const SaxAttribute& attribute,
                               std::vector<std::unique_ptr<EmbeddedDocument>> documents);
  void put_document_url(MarkupOutput& out, EmbeddedDocument& document, CustomProperties::Context context);

  void finish_style(const Frame& frame, bool in_entity, std::size_t end);
  void finish_reading();
  void read_sheet(std::size_t index, std::size_t offset);

  void put_substituted(MarkupOutput& out, std::string_view value, CustomProperties::Context context,
                       std::size_t offset) {
    const auto stop = custom_->put_substituted(out, value, context);
    if (!stop) return;
    if (stop->outcome == CustomProperties::Outcome::Dropped) {
      // Declared nowhere and no fallback: the value is left for librsvg to drop, as a browser does.
      if (context == CustomProperties::Context::Cdata) {
        out.put(value);
      } else {
        out.put_escaped(value);
      }
      return;
    }
    refuse(cannot_tell_refusal(stop->use, where(offset)));
  }

  // An attribute's value as written, its var() uses written out where it holds a property's value.
  void put_attribute_value(MarkupOutput& out, std::string_view name, std::string_view written, std::size_t offset) {
    if (!mentions_css_var(written) || !attribute_holds_property_value(name)) {
      out.put(written);
      return;
    }
    const auto decoded = attribute_text(written);
    if (!decoded) {
      refuse(cannot_tell_refusal("var()", where(offset)));
      return;
    }
    put_substituted(out, *decoded, CustomProperties::Context::Attribute, offset);
  }

  void write_tag(MarkupOutput& out, TagEdit& edit);
  // Whether the element is written anew: something of it is edited.
  static bool tag_edited(const TagEdit& edit) {
    return edit.vars || edit.fold || !edit.added_result.empty() || !edit.documents.empty() || edit.shadow;
  }
  static void give_up_fold(TagEdit& edit) {
    edit.fold.reset();
    edit.active = tag_edited(edit);
  }
  std::optional<OpacityFold> fold_with_values(const TagEdit& edit);
  std::size_t write_style(MarkupOutput& out, std::size_t at, StyleEdit& edit);

  std::string_view text_;
  std::size_t depth_;
  DocumentPlace place_;
  Embedding embedding_;
  std::string token_;
  CustomProperties own_custom_;
  CustomProperties* custom_;
  FigureMarkup* markup_;
  ReadingBounds* bounds_;

  std::vector<Frame> frames_;
  std::vector<std::size_t> refusable_;  // the frames of a textPath or foreignObject being read
  std::vector<TagEdit> tag_edits_;
  std::vector<StyleEdit> style_edits_;
  std::deque<std::string> sheet_texts_;
  std::deque<CssSheet> sheets_;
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
  std::size_t current_line_ = 0;
  std::optional<std::string> refusal_;
};

std::optional<std::string_view> attribute_named(const SaxStart& tag, std::string_view local, std::string_view uri = {}) {
  for (const SaxAttribute& attribute : tag.attributes) {
    if (attribute.local == local && attribute.uri == uri) return attribute.value;
  }
  return std::nullopt;
}

// Whether a property of this name takes a url() that librsvg resolves to an element, which may lie
// in a document a data: URL embeds.
bool is_url_property(std::string_view name) {
  static constexpr std::string_view kProperties[] = {"fill",         "stroke",     "filter",    "mask",
                                                     "clip-path",    "marker-start", "marker-mid", "marker-end"};
  return std::find(std::begin(kProperties), std::end(kProperties), name) != std::end(kProperties);
}

// Whether a text may stand in a url token as it is, in an attribute or in a style sheet's CDATA.
bool url_token_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && std::string_view("\"'()\\<>&").find(c) == std::string_view::npos;
  });
}

void DocumentRewriter::start(const SaxStart& tag) {
  ElementStart element = begin_element(tag);
  read_root(tag, element);
  read_left_out_content(element);
  read_paint(tag, element);
  read_references(tag, element);
  read_filter_child(tag, element);
  read_style_start(tag, element);
  frames_.push_back(std::move(element.frame));
}

ElementStart DocumentRewriter::begin_element(const SaxStart& tag) {
  ElementStart element;
  // Inside an entity the tag is not in the text: its place is the reference's.
  element.begin = tag.in_entity ? tag.end : text_.rfind('<', tag.end);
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
    if (attribute.local == "style") custom_->note_style_attribute(attribute.value, !root_seen_ && embedding_ != Embedding::Include);
  }
  return element;
}

void DocumentRewriter::read_root(const SaxStart& tag, ElementStart& element) {
  if (root_seen_) return;
  root_seen_ = true;
  if (embedding_ != Embedding::Include) custom_->set_root_classes(element.frame.classes);
  if (!markup_) return;
  for (const char* side : {"width", "height"}) {
    if (const auto value = attribute_named(tag, side); value && size_attribute_unreadable(*value)) {
      markup_->size_unreadable = true;
    }
  }
}

void DocumentRewriter::read_left_out_content(ElementStart& element) {
  const Kind kind = element.frame.kind;
  if (kind == Kind::TextPath ||
      (kind == Kind::ForeignObject &&
       std::none_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.kind == Kind::Switch; }))) {
    refusable_.push_back(frames_.size());
  }
  if (!refusable_.empty() && refusable_.back() < frames_.size()) refuse_content();
}

void DocumentRewriter::read_paint(const SaxStart& tag, ElementStart& element) {
  Frame& frame = element.frame;
  const std::size_t begin = element.begin;
  element.own = read_own_paint(element.plain);
  const OwnPaint& own = element.own;
  const InheritedPaint parent = frame.inherited;
  frame.inherited = inherited_by_children(frame.inherited, own);

  if (element.uses_var && editable(tag, begin, [](std::string_view w) { return cannot_tell_refusal("var()", w); })) {
    tag_edits_[edit_of(frame, begin, tag.end, element.name)].vars = true;
  }
  if (frame.kind != Kind::Shape || tag.in_entity || !offsets_ || !own.value(FoldProperty::Opacity)) return;
  if (element.uses_var) {
    TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element.name)];
    edit.fold_parent = parent;
    for (const PlainAttribute& attribute : element.plain) {
      edit.fold_attributes.emplace_back(std::string(attribute.name), std::string(attribute.value));
    }
    edit.fold_reachable_by_use = frame.inherited.id_scope;
  } else if (auto fold = opacity_fold(parent, own, tag.local == "line")) {
    TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element.name)];
    edit.fold = std::move(fold);
    edit.fold_reachable_by_use = frame.inherited.id_scope;
  }
}

void DocumentRewriter::read_references(const SaxStart& tag, ElementStart& element) {
  if (refusal_) return;  // a refused figure reads no more documents
  if ((element.svg && (tag.local == "use" || tag.local == "image" || tag.local == "feImage")) ||
      (tag.uri == kXIncludeNamespace && tag.local == "include")) {
    read_href(tag, element);
    if (refusal_) return;
  }
  if (!element.svg) return;
  // url() in a presentation attribute or in the style attribute.
  for (const SaxAttribute& attribute : tag.attributes) {
    if (!attribute.uri.empty() || !(attribute.local == "style" || is_url_property(attribute.local)) ||
        attribute.value.find('(') == std::string_view::npos) {
      continue;
    }
    std::vector<std::unique_ptr<EmbeddedDocument>> documents;
    for (const CssUrl& url : css_urls(attribute.value)) {
      auto document = read_css_url(url, element.name, element.begin);
      if (refusal_) return;
      if (document) documents.push_back(std::move(document));
    }
    if (documents.empty()) continue;
    if (mentions_css_var(attribute.value)) {
      refuse(embedded_reference_refusal(element.name, where(element.begin)));
      return;
    }
    add_documents_attribute(tag, element, attribute, std::move(documents));
    if (refusal_) return;
  }
}

void DocumentRewriter::read_filter_child(const SaxStart& tag, ElementStart& element) {
  if (frames_.empty() || frames_.back().kind != Kind::Filter) return;
  Frame& filter = frames_.back();
  if (element.frame.kind == Kind::DropShadow &&
      editable(tag, element.begin, [](std::string_view w) { return cannot_draw_refusal("feDropShadow", w); })) {
    read_drop_shadow(tag, element, filter);
  } else if (element.frame.kind == Kind::Primitive) {
    read_primitive(tag, element, filter);
  }
}

void DocumentRewriter::read_drop_shadow(const SaxStart& tag, ElementStart& element, Frame& filter) {
  Frame& frame = element.frame;
  const std::size_t begin = element.begin;
  TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element.name)];
  edit.shadow = true;
  edit.shadow_prefix = tag.prefix.empty() ? std::string() : fmt::format("{}:", tag.prefix);
  const auto raw = raw_tag(text_.substr(begin, tag.end - begin));
  const RawAttribute* in = raw ? raw_attribute(*raw, "in") : nullptr;
  const RawAttribute* result = raw ? raw_attribute(*raw, "result") : nullptr;
  if (!raw) refuse(cannot_draw_refusal("feDropShadow", where(begin)));
  if (in) {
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
        TagEdit& previous = tag_edits_[*filter.chain_edit];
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

void DocumentRewriter::read_primitive(const SaxStart& tag, ElementStart& element, Frame& filter) {
  filter.chain_any = true;
  filter.chain_edit.reset();
  // An empty result names nothing, and cannot be given a name beside it.
  const auto result = attribute_named(tag, "result");
  filter.chain_has_result = result && !result->empty();
  filter.chain_result = filter.chain_has_result ? std::string(*result) : std::string();
  if (filter.chain_has_result) {
    const auto raw = raw_tag(text_.substr(element.begin, tag.end - element.begin));
    const RawAttribute* written = raw ? raw_attribute(*raw, "result") : nullptr;
    filter.chain_result = written ? std::string(written->value) : filter.chain_result;
    filter.chain_quote = written ? written->quote : '"';
  } else if (!result && !tag.in_entity && offsets_) {
    // Named only if a drop shadow after it reads it.
    filter.chain_edit = edit_of(element.frame, element.begin, tag.end, element.name);
  }
}

void DocumentRewriter::read_style_start(const SaxStart& tag, ElementStart& element) {
  if (element.frame.kind != Kind::Style) return;
  element.frame.content_begin = tag.end < text_.size() && text_[tag.end] == '/' ? tag.end : tag.end + 1;
  sheet_texts_.emplace_back();
  sheet_text_ = &sheet_texts_.back();
}

void DocumentRewriter::end(bool in_entity, std::size_t end) {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.edit && tag_edits_[*frame.edit].shadow && !in_entity) tag_edits_[*frame.edit].end = end;
  if (frame.kind == Kind::Style && sheet_text_) finish_style(frame, in_entity, end);
  if (!refusable_.empty() && refusable_.back() == frames_.size() - 1) refusable_.pop_back();
  frames_.pop_back();
}

void DocumentRewriter::finish_style(const Frame& frame, bool in_entity, std::size_t end) {
  const std::size_t index = sheet_texts_.size() - 1;
  sheet_text_ = nullptr;
  read_sheet(index, frame.line_offset);
  if (refusal_) return;
  bool vars = false;
  if (index < sheets_.size()) {
    for (const CssRule& rule : sheets_[index].rules) {
      for (const CssSheetDeclaration& d : rule.declarations) {
        if (!d.declaration.name.starts_with("--") && mentions_css_var(d.declaration.value)) vars = true;
      }
    }
  }
  // The documents its url() references embed, read whether or not its rules could be.
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
  for (const CssUrl& url : css_urls(sheet_texts_[index])) {
    auto document = read_css_url(url, "style", frame.line_offset);
    if (refusal_) return;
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
  edit.end = text_.rfind("</", end);
  edit.line_offset = frame.line_offset;
  edit.sheet = index;
  edit.vars = vars;
  edit.documents = std::move(documents);
  style_edits_.push_back(std::move(edit));
}

void DocumentRewriter::read_sheet(std::size_t index, std::size_t offset) {
  const std::string& css = sheet_texts_[index];
  found_outside(imported_style_sheet(css));
  // A style sheet may set any of the properties a fold reads, on any element: the folds are kept
  // only when no sheet can.
  static constexpr std::string_view kSheetWords[] = {"opacity", "fill",      "stroke", "marker", "filter", "mask",
                                                     "clip",    "blend",     "isolation", "\\",  "@import"};
  std::string lowered(css);
  for (char& c : lowered) c = ascii_lower(c);
  for (std::string_view word : kSheetWords) {
    if (lowered.find(word) != std::string::npos) sheet_sets_paint_ = true;
  }
  auto sheet = read_css_sheet(css);
  while (sheets_.size() < index) sheets_.emplace_back();
  if (!sheet) {
    // Rules the reading cannot be sure of: every custom property they may declare is unsure, a var()
    // they use cannot be written out, and a colour they may give a drop shadow's primitives cannot
    // be told.
    sheets_.emplace_back();
    for (std::string_view word : {"color", "flood", "\\"}) {
      if (!unread_colour_sheet_ && lowered.find(word) != std::string::npos) unread_colour_sheet_ = offset;
    }
    for (std::size_t at = css.find("--"); at != std::string::npos; at = css.find("--", at + 2)) {
      std::size_t name_end = at + 2;
      while (name_end < css.size() && css[name_end] != ':' && !is_css_space(css[name_end]) && css[name_end] != ';' &&
             css[name_end] != '{' && css[name_end] != '}') {
        ++name_end;
      }
      custom_->note_conditional(css.substr(at, name_end - at));
    }
    if (mentions_css_var(css)) refuse(cannot_tell_refusal("var() in a style sheet", where(offset)));
    return;
  }
  for (const CssRule& rule : sheet->rules) custom_->note_rule(rule.selectors, rule.declarations);
  for (std::string_view name : sheet->conditional_custom_properties) custom_->note_conditional(name);
  sheets_.push_back(std::move(*sheet));
}

void DocumentRewriter::read_href(const SaxStart& tag, ElementStart& element) {
  // librsvg takes href over xlink:href.
  const SaxAttribute* href = nullptr;
  for (const SaxAttribute& attribute : tag.attributes) {
    if (attribute.local == "href" && (attribute.uri.empty() || (attribute.uri == kXLinkNamespace && !href))) {
      href = &attribute;
    }
  }
  if (!href) return;
  const bool include = tag.uri == kXIncludeNamespace;
  if (include && attribute_named(tag, "parse").value_or("xml") == "text") return;
  const auto url = read_data_url(href->value);
  if (!url) return;
  Embedding embedding = include ? Embedding::Include : Embedding::Image;
  if (url->fragment) {
    // A fragment names an element of the document: librsvg loads it for a <use> or an <feImage>,
    // nothing for an <image>, and refuses the figure for an <xi:include> in its own words.
    if (include || tag.local == "image" || url->fragment_id.empty()) return;
    embedding = Embedding::Resource;
  } else if (tag.local == "use") {
    return;  // a <use> names an element or nothing
  }
  auto document = read_document(*url, embedding, element.name, element.begin);
  if (!document) return;
  document->begin = 0;
  document->end = href->value.size();
  std::vector<std::unique_ptr<EmbeddedDocument>> documents;
  documents.push_back(std::move(document));
  add_documents_attribute(tag, element, *href, std::move(documents));
}

std::unique_ptr<EmbeddedDocument> DocumentRewriter::read_css_url(const CssUrl& url, std::string_view element,
                                                                 std::size_t offset) {
  const auto data = read_data_url(url.url);
  if (!data || !data->fragment || data->fragment_id.empty()) return nullptr;
  auto document = read_document(*data, Embedding::Resource, element, offset);
  if (!document) return nullptr;
  if (!url_token_safe(document->header) || !url_token_safe(document->fragment_id)) {
    refuse(embedded_reference_refusal(element, where(offset)));
    return nullptr;
  }
  document->begin = url.begin;
  document->end = url.end;
  document->in_css_url = true;
  return document;
}

std::unique_ptr<EmbeddedDocument> DocumentRewriter::read_document(const DataUrl& url, Embedding embedding,
                                                                  std::string_view element, std::size_t offset) {
  if (refusal_) return nullptr;
  // A resource librsvg cannot read loads nothing, and draws as written; an image or an include it
  // would load is refused.
  const auto unreadable = [&]() -> std::unique_ptr<EmbeddedDocument> {
    if (embedding != Embedding::Resource) {
      refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Unreadable, element, where(offset)));
    }
    return nullptr;
  };
  if (embedding == Embedding::Image &&
      !is_svg_image(url.header, data_url_bytes(url, kSniffedBytes).value_or(std::string()))) {
    return nullptr;
  }
  if (depth_ + 1 >= kFigureEmbeddingDepth) {
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::TooDeep, element, where(offset)));
    return nullptr;
  }
  auto bytes = data_url_bytes(url);
  if (!bytes) return unreadable();
  if (is_gzip(*bytes)) {
    if (embedding == Embedding::Include) return nullptr;  // parsed as XML, which it is not: librsvg's own error
    // Inflated as librsvg inflates it, every compressed document of the figure within its bound.
    const std::size_t room = bounds_->markup_limit - std::min(bounds_->inflated, bounds_->markup_limit);
    auto inflated = inflated_gzip(*bytes, room);
    if (!inflated && inflated.error() == InflateFailure::TooLarge) {
      refuse(inflated_document_refusal(element, where(offset), bounds_->markup_limit));
      return nullptr;
    }
    if (!inflated) return unreadable();
    bounds_->inflated += inflated->size();
    bytes = std::move(*inflated);
  }
  auto document = std::make_unique<EmbeddedDocument>();
  document->bytes = std::move(*bytes);
  document->header = std::string(url.header);
  document->fragment_id = std::string(url.fragment_id);
  document->rewriter = std::make_unique<DocumentRewriter>(
      document->bytes, depth_ + 1, DocumentPlace{this, std::string(element), offset}, embedding,
      embedding == Embedding::Include ? custom_ : nullptr, nullptr, bounds_);
  if (!document->rewriter->read()) return embedding == Embedding::Image ? unreadable() : nullptr;
  if (document->rewriter->refusal()) {
    refuse(*document->rewriter->refusal());
    return nullptr;
  }
  if (!document->rewriter->edited()) return nullptr;
  return document;
}

void DocumentRewriter::add_documents_attribute(const SaxStart& tag, ElementStart& element,
                                               const SaxAttribute& attribute,
                                               std::vector<std::unique_ptr<EmbeddedDocument>> documents) {
  const std::string_view name = element.name;
  if (!editable(tag, element.begin, [&](std::string_view w) { return embedded_reference_refusal(name, w); })) {
    return;
  }
  // The attribute as written, which the edit replaces.
  const auto raw = raw_tag(text_.substr(element.begin, tag.end - element.begin));
  const std::string written_name =
      attribute.prefix.empty() ? std::string(attribute.local) : fmt::format("{}:{}", attribute.prefix, attribute.local);
  const RawAttribute* written = raw ? raw_attribute(*raw, written_name) : nullptr;
  // Written again from the value the parser gave, which shows no declared entity's text.
  if (!written || !attribute_text(written->value)) {
    refuse(embedded_reference_refusal(name, where(element.begin)));
    return;
  }
  tag_edits_[edit_of(element.frame, element.begin, tag.end, name)].documents.push_back(
      DocumentsAttribute{std::string(written->name), std::string(attribute.value), std::move(documents)});
}

void DocumentRewriter::put_document_url(MarkupOutput& out, EmbeddedDocument& document,
                                        CustomProperties::Context context) {
  if (!document.size) {
    MarkupOutput counted;
    document.rewriter->write(counted);
    if (document.rewriter->refusal()) {
      refuse(*document.rewriter->refusal());
      return;
    }
    document.size = counted.size();
  }
  const auto put_text = [&](std::string_view text) {
    context == CustomProperties::Context::Attribute ? out.put_escaped(text) : out.put(text);
  };
  if (document.in_css_url) out.put("url(");
  out.put("data:");
  put_text(document.header);
  out.put(";base64,");
  if (out.writes()) {
    std::string text;
    text.reserve(*document.size);
    MarkupOutput text_out(text);
    document.rewriter->write(text_out);
    out.put_base64(text);
  } else {
    out.count((*document.size + 2) / 3 * 4);
  }
  if (!document.fragment_id.empty()) {
    out.put('#');
    put_text(document.fragment_id);
  }
  if (document.in_css_url) out.put(')');
}

void DocumentRewriter::finish_reading() {
  // What a fold needs of the whole document: no sheet that may set a paint, no include, and no
  // <use> that may reach the shape.
  const bool folds = !sheet_sets_paint_ && !sheet_unsure_ && !include_ && embedding_ != Embedding::Include;
  std::vector<ShadowRule> rules;
  std::size_t order = 0;
  for (const CssSheet& sheet : sheets_) {
    for (const CssRule& rule : sheet.rules) {
      rules.push_back(ShadowRule{rule.selectors, rule.declarations, order});
      order += rule.declarations.size();
    }
  }
  std::size_t previous_end = 0;
  for (TagEdit& edit : tag_edits_) {
    if (edit.fold_parent && folds) edit.fold = fold_with_values(edit);
    // A shape with an id may be reached by a <use>, or from outside when the document is a resource.
    const bool reached = edit.fold_reachable_by_use && (use_ || embedding_ == Embedding::Resource);
    // A fold is only an optimisation: it is not made where an attribute's documents are rewritten.
    const bool fold = edit.fold && folds && !reached && edit.documents.empty();
    if (!fold) edit.fold.reset();
    edit.active = tag_edited(edit);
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
  std::erase_if(tag_edits_, [](const TagEdit& edit) { return !edit.active; });
  // The sheets' values for each drop shadow, its id and class and type as the selectors see them.
  for (TagEdit& edit : tag_edits_) {
    if (edit.shadow && unread_colour_sheet_) {
      refuse(shadow_style_sheet_refusal(figure_place(line_of(text_, *unread_colour_sheet_), {}), where(edit.begin)));
      return;
    }
    if (!edit.shadow || rules.empty()) continue;
    std::vector<CssElement> path;
    for (std::size_t i = 0; i < edit.shadow_path_types.size(); ++i) {
      path.push_back(CssElement{edit.shadow_path_types[i], edit.shadow_path_ids[i], edit.shadow_path_classes[i]});
    }
    std::vector<CssDeclaration> style;
    std::vector<WrittenAttribute> attributes;
    for (const auto& [name, value] : edit.shadow_attributes) {
      if (name == "style") {
        if (auto declarations = style_declarations(value)) style = std::move(*declarations);
      } else {
        attributes.push_back(WrittenAttribute{name, value, '"'});
      }
    }
    auto values = shadow_cascade(rules, ShadowElement{path, style, attributes});
    if (!values) {
      refuse(shadow_style_rule_refusal(values.error(), where(edit.begin)));
      return;
    }
    edit.shadow_values = std::move(*values);
  }
  std::sort(style_edits_.begin(), style_edits_.end(),
            [](const StyleEdit& a, const StyleEdit& b) { return a.begin < b.begin; });
}

std::optional<OpacityFold> DocumentRewriter::fold_with_values(const TagEdit& edit) {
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
      const auto resolution = custom_->resolve(use);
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

void DocumentRewriter::write_tag(MarkupOutput& out, TagEdit& edit) {
  current_line_ = edit.begin;
  const auto raw = raw_tag(text_.substr(edit.begin, edit.tag_end - edit.begin));
  if (!raw) {
    refuse(uncombinable_rewrite_refusal(edit.element, where(edit.begin)));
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
    parts.writer = this;
    put_drop_shadow(out, parts);
    return;
  }
  out.put('<');
  out.put(raw->name);
  for (const RawAttribute& attribute : raw->attributes) {
    if (edit.fold && (attribute.name == "opacity" || attribute.name == edit.fold->target)) continue;
    const auto documents = std::find_if(edit.documents.begin(), edit.documents.end(),
                                        [&](const DocumentsAttribute& d) { return d.name == attribute.name; });
    if (documents != edit.documents.end()) {
      // The value as the parser gave it, each document's reference written again around it.
      out.put(' ');
      out.put(attribute.name);
      out.put("=\"");
      std::size_t at = 0;
      for (const auto& document : documents->documents) {
        out.put_escaped(std::string_view(documents->value).substr(at, document->begin - at));
        put_document_url(out, *document, CustomProperties::Context::Attribute);
        if (refusal_) return;
        at = document->end;
      }
      out.put_escaped(std::string_view(documents->value).substr(at));
      out.put('"');
      continue;
    }
    if (edit.fold && attribute.name == "style" && edit.fold->style) {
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
    out.put(attribute.quote);
    put_attribute_value(out, attribute.name, attribute.value, edit.begin);
    if (refusal_) return;
    out.put(attribute.quote);
  }
  if (edit.fold) out.put_attribute(edit.fold->target, edit.fold->value);
  if (!edit.added_result.empty()) out.put_attribute("result", edit.added_result);
  out.put(raw->tail);
}

std::size_t DocumentRewriter::write_style(MarkupOutput& out, std::size_t at, StyleEdit& edit) {
  out.put(text_.substr(at, edit.begin - at));
  const std::string& css = sheet_texts_[edit.sheet];
  if (css.find("]]>") != std::string::npos) {
    refuse(edit.vars ? cannot_tell_refusal("var() in a style sheet", where(edit.line_offset))
                     : embedded_reference_refusal("style", where(edit.line_offset)));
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
    for (const CssRule& rule : sheets_[edit.sheet].rules) {
      for (const CssSheetDeclaration& d : rule.declarations) {
        if (d.declaration.name.starts_with("--") || !mentions_css_var(d.declaration.value)) continue;
        pieces.push_back(Piece{d.value_begin, d.value_end, &d, nullptr});
      }
    }
  }
  for (const auto& document : edit.documents) pieces.push_back(Piece{document->begin, document->end, nullptr, document.get()});
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].begin < pieces[i - 1].end) {
      refuse(embedded_reference_refusal("style", where(edit.line_offset)));
      return edit.end;
    }
  }
  out.put("<![CDATA[");
  std::size_t from = 0;
  for (const Piece& piece : pieces) {
    out.put(std::string_view(css).substr(from, piece.begin - from));
    if (piece.declaration) {
      put_substituted(out, piece.declaration->declaration.value, CustomProperties::Context::Cdata, edit.line_offset);
    } else {
      put_document_url(out, *piece.document, CustomProperties::Context::Cdata);
    }
    if (refusal_) return edit.end;
    from = piece.end;
  }
  out.put(std::string_view(css).substr(from));
  out.put("]]>");
  return edit.end;
}

}  // namespace

FigureReading read_figure_for_drawing(std::string_view svg, std::size_t markup_limit) {
  FigureReading reading{{}, std::string()};
  ReadingBounds bounds{markup_limit, 0};
  DocumentRewriter rewriter(svg, 0, {}, Embedding::None, nullptr, &reading.markup, &bounds);
  if (!rewriter.read()) {
    reading.drawn = std::string(svg);
    return reading;
  }
  if (rewriter.refusal()) {
    reading.drawn = std::unexpected(FigureRewriteRefusal{*rewriter.refusal()});
    return reading;
  }
  if (!rewriter.edited()) {
    reading.drawn = std::string(svg);
    return reading;
  }
  // Counted first, so that nothing is copied of a rewrite that would pass its bound.
  const auto counted_size = [&rewriter] {
    rewriter.forget_count();
    MarkupOutput counted;
    rewriter.write(counted);
    return counted.size();
  };
  // A count that refused (an edit that cannot be written) answers the refusal, never its part.
  const auto refused = [&rewriter, &reading] {
    if (!rewriter.refusal()) return false;
    reading.drawn = std::unexpected(FigureRewriteRefusal{*rewriter.refusal()});
    return true;
  };
  std::size_t size = counted_size();
  if (refused()) return reading;
  // A fold that would carry the figure past its bound is not made: the shape keeps its layer.
  if (size > markup_limit) {
    rewriter.give_up_growing_folds(size - markup_limit);
    size = counted_size();
    if (refused()) return reading;
  }
  if (size > markup_limit) {
    rewriter.give_up_folds();
    size = counted_size();
    if (refused()) return reading;
  }
  if (size > markup_limit) {
    const auto& largest = rewriter.largest_growth();
    const std::string cause =
        largest.uses == 0 ? std::string()
                          : fmt::format(", once var({}), used {} times, is written out at each use", largest.name,
                                        largest.uses);
    reading.drawn = std::unexpected(FigureRewriteRefusal{rewrite_too_large_refusal(size, markup_limit, cause)});
    return reading;
  }
  std::string text;
  text.reserve(size);
  MarkupOutput out(text);
  rewriter.write(out);
  if (refused()) return reading;
  reading.drawn = std::move(text);
  return reading;
}

}  // namespace palisor::exports
