#include "export/figure_rewrite.hpp"

#include "export/figure_css_reading.hpp"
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

// How a document is embedded in the one that holds it.
enum class Embedding { None, Image, Include };

class DocumentRewriter;

// A document embedded as a data: URL in an attribute of an element of its holder.
struct EmbeddedDocument {
  std::string_view attribute;  // the attribute's name as written
  std::string header;          // the data: URL's header, as written (the attribute is gone once it is read)
  std::string bytes;           // the document
  std::unique_ptr<DocumentRewriter> rewriter;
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
  std::unique_ptr<EmbeddedDocument> embedded;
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

// A style element whose sheet uses var(): its text in the document and the sheet as read.
struct StyleEdit {
  std::size_t begin = 0;  // past its start tag
  std::size_t end = 0;    // at its end tag
  std::size_t line_offset = 0;
  std::size_t sheet = 0;  // in sheets_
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

// The place of a document: the line of the element that embeds it in its holder, and the holder's.
struct DocumentPlace {
  const DocumentRewriter* holder = nullptr;
  std::string element;
  std::size_t offset = 0;
};

class DocumentRewriter final : public SaxListener, public ShadowValueWriter {
 public:
  DocumentRewriter(std::string_view text, std::size_t depth, DocumentPlace place, Embedding embedding,
                   CustomProperties* shared, FigureMarkup* markup)
      : text_(text),
        depth_(depth),
        place_(std::move(place)),
        embedding_(embedding),
        token_(unused_token(text)),
        custom_(shared ? shared : &own_custom_),
        markup_(markup) {}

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

  // Gives up every fold, of this document and of the documents it embeds.
  void give_up_folds() {
    for (TagEdit& edit : tag_edits_) {
      if (edit.fold) give_up_fold(edit);
      if (edit.embedded) edit.embedded->rewriter->give_up_folds();
    }
  }

  std::string place_words() const {
    if (!place_.holder) return {};
    return embedded_document_place(place_.element, line_of(place_.holder->text_, place_.offset),
                                   place_.holder->place_words());
  }

  CustomProperties& custom() { return *custom_; }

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

  void read_embedded(const SaxStart& tag, Frame& frame, std::size_t begin, std::string_view element);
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
  static void give_up_fold(TagEdit& edit) {
    edit.fold.reset();
    edit.active = edit.vars || !edit.added_result.empty() || edit.embedded || edit.shadow;
  }
  std::optional<OpacityFold> fold_with_values(const TagEdit& edit);
  std::size_t write_style(MarkupOutput& out, std::size_t at, const StyleEdit& edit);

  std::string_view text_;
  std::size_t depth_;
  DocumentPlace place_;
  Embedding embedding_;
  std::string token_;
  CustomProperties own_custom_;
  CustomProperties* custom_;
  FigureMarkup* markup_;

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

void DocumentRewriter::start(const SaxStart& tag) {
  // Inside an entity the tag is not in the text: its place is the reference's.
  const std::size_t begin = tag.in_entity ? tag.end : text_.rfind('<', tag.end);
  const bool svg_element = tag.uri.empty() || tag.uri == kSvgNamespace;
  Frame frame;
  frame.inherited = frames_.empty() ? InheritedPaint{} : frames_.back().inherited;
  frame.kind = svg_element ? kind_of(tag.local) : Kind::Other;
  frame.type = std::string(tag.local);
  frame.line_offset = begin;
  const std::string element = tag.prefix.empty() ? std::string(tag.local) : fmt::format("{}:{}", tag.prefix, tag.local);
  if (tag.uri == kXIncludeNamespace) include_ = true;
  if (svg_element && tag.local == "use") use_ = true;
  if (!frames_.empty() && frames_.back().kind == Kind::Style) frames_.back().has_children = true;

  std::vector<PlainAttribute> plain;
  bool uses_var = false;
  for (const SaxAttribute& attribute : tag.attributes) {
    if (!attribute.uri.empty()) continue;
    plain.push_back(PlainAttribute{attribute.local, attribute.value});
    if (mentions_css_var(attribute.value) && attribute_holds_property_value(attribute.local)) uses_var = true;
    if (attribute.local == "id") frame.id = std::string(attribute.value);
    if (attribute.local == "class") frame.classes = std::string(attribute.value);
    if (attribute.local == "style") custom_->note_style_attribute(attribute.value, !root_seen_ && embedding_ != Embedding::Include);
  }
  if (!root_seen_) {
    root_seen_ = true;
    if (embedding_ != Embedding::Include) custom_->set_root_classes(frame.classes);
    if (markup_) {
      for (const char* side : {"width", "height"}) {
        if (const auto value = attribute_named(tag, side); value && size_attribute_unreadable(*value)) {
          markup_->size_unreadable = true;
        }
      }
    }
  }

  if (frame.kind == Kind::TextPath || (frame.kind == Kind::ForeignObject &&
                                       std::none_of(frames_.begin(), frames_.end(),
                                                    [](const Frame& f) { return f.kind == Kind::Switch; }))) {
    refusable_.push_back(frames_.size());
  }
  if (!refusable_.empty() && refusable_.back() < frames_.size()) refuse_content();

  const OwnPaint own = read_own_paint(plain);
  frame.inherited = inherited_by_children(frame.inherited, own);

  if (uses_var && editable(tag, begin, [](std::string_view w) { return cannot_tell_refusal("var()", w); })) {
    tag_edits_[edit_of(frame, begin, tag.end, element)].vars = true;
  }
  if (frame.kind == Kind::Shape && !tag.in_entity && offsets_ && own.value(FoldProperty::Opacity)) {
    const InheritedPaint& parent = frames_.empty() ? InheritedPaint{} : frames_.back().inherited;
    if (uses_var) {
      TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element)];
      edit.fold_parent = parent;
      for (const PlainAttribute& attribute : plain) {
        edit.fold_attributes.emplace_back(std::string(attribute.name), std::string(attribute.value));
      }
      edit.fold_reachable_by_use = frame.inherited.id_scope;
    } else if (auto fold = opacity_fold(parent, own, tag.local == "line")) {
      TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element)];
      edit.fold = std::move(fold);
      edit.fold_reachable_by_use = frame.inherited.id_scope;
    }
  }
  if (svg_element && (tag.local == "image" || tag.local == "feImage")) {
    read_embedded(tag, frame, begin, element);
  } else if (tag.uri == kXIncludeNamespace && tag.local == "include") {
    read_embedded(tag, frame, begin, element);
  }

  if (!frames_.empty() && frames_.back().kind == Kind::Filter) {
    Frame& filter = frames_.back();
    if (frame.kind == Kind::DropShadow &&
        editable(tag, begin, [](std::string_view w) { return cannot_draw_refusal("feDropShadow", w); })) {
      TagEdit& edit = tag_edits_[edit_of(frame, begin, tag.end, element)];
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
      for (const PlainAttribute& attribute : plain) {
        edit.shadow_attributes.emplace_back(std::string(attribute.name), std::string(attribute.value));
      }
      // The next primitive without `in` takes the merge's result, which holds no name yet when
      // the shadow has none.
      filter.chain_any = true;
      filter.chain_edit = frame.edit;
      filter.chain_has_result = result != nullptr && !result->value.empty();
      filter.chain_result = filter.chain_has_result ? std::string(result->value) : std::string();
      filter.chain_quote = result ? result->quote : '"';
    } else if (frame.kind == Kind::Primitive) {
      filter.chain_any = true;
      filter.chain_edit.reset();
      // An empty result names nothing, and cannot be given a name beside it.
      const auto result = attribute_named(tag, "result");
      filter.chain_has_result = result && !result->empty();
      filter.chain_result = filter.chain_has_result ? std::string(*result) : std::string();
      if (filter.chain_has_result) {
        const auto raw = raw_tag(text_.substr(begin, tag.end - begin));
        const RawAttribute* written = raw ? raw_attribute(*raw, "result") : nullptr;
        filter.chain_result = written ? std::string(written->value) : filter.chain_result;
        filter.chain_quote = written ? written->quote : '"';
      } else if (!result && !tag.in_entity && offsets_) {
        // Named only if a drop shadow after it reads it.
        filter.chain_edit = edit_of(frame, begin, tag.end, element);
      }
    }
  }
  if (frame.kind == Kind::Style) {
    frame.content_begin = tag.end < text_.size() && text_[tag.end] == '/' ? tag.end : tag.end + 1;
    sheet_texts_.emplace_back();
    sheet_text_ = &sheet_texts_.back();
  }
  frames_.push_back(std::move(frame));
}

void DocumentRewriter::end(bool in_entity, std::size_t end) {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.edit && tag_edits_[*frame.edit].shadow && !in_entity) tag_edits_[*frame.edit].end = end;
  if (frame.kind == Kind::Style && sheet_text_) {
    const std::size_t index = sheet_texts_.size() - 1;
    read_sheet(index, frame.line_offset);
    if (index < sheets_.size() && !sheets_[index].rules.empty()) {
      bool var_used = false;
      for (const CssRule& rule : sheets_[index].rules) {
        for (const CssSheetDeclaration& d : rule.declarations) {
          if (!d.declaration.name.starts_with("--") && mentions_css_var(d.declaration.value)) var_used = true;
        }
      }
      if (var_used) {
        if (in_entity || !offsets_ || frame.has_children) {
          refuse(cannot_tell_refusal("var() in a style sheet", where(frame.line_offset)));
        } else {
          const std::size_t close = text_.rfind("</", end);
          style_edits_.push_back(StyleEdit{frame.content_begin, close, frame.line_offset, index});
        }
      }
    }
    sheet_text_ = nullptr;
  }
  if (!refusable_.empty() && refusable_.back() == frames_.size() - 1) refusable_.pop_back();
  frames_.pop_back();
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

void DocumentRewriter::read_embedded(const SaxStart& tag, Frame& frame, std::size_t begin, std::string_view element) {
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
  if (!url || url->fragment) return;
  const auto first = data_url_bytes(*url, kSniffedBytes);
  if (!include && !is_svg_image(url->header, first.value_or(std::string()))) return;
  const auto where_words = [&] { return where(begin); };
  if (!first) {
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Unreadable, element, where_words()));
    return;
  }
  if (is_gzip(*first)) {
    if (include) return;  // parsed as XML, which it is not: librsvg's own error
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Compressed, element, where_words()));
    return;
  }
  if (depth_ + 1 >= kFigureEmbeddingDepth) {
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::TooDeep, element, where_words()));
    return;
  }
  auto embedded = std::make_unique<EmbeddedDocument>();
  auto bytes = data_url_bytes(*url);
  if (!bytes) {
    refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Unreadable, element, where_words()));
    return;
  }
  embedded->bytes = std::move(*bytes);
  embedded->header = std::string(url->header);
  embedded->rewriter = std::make_unique<DocumentRewriter>(
      embedded->bytes, depth_ + 1, DocumentPlace{this, std::string(element), begin},
      include ? Embedding::Include : Embedding::Image, include ? custom_ : nullptr, nullptr);
  if (!embedded->rewriter->read()) {
    if (!include) refuse(embedded_document_refusal(EmbeddedDocumentRefusal::Unreadable, element, where_words()));
    return;
  }
  if (embedded->rewriter->refusal()) {
    refuse(*embedded->rewriter->refusal());
    return;
  }
  if (!embedded->rewriter->edited()) return;
  if (!editable(tag, begin, [&](std::string_view w) { return uncombinable_rewrite_refusal(element, w); })) return;
  // The attribute as written, which the edit replaces.
  const auto raw = raw_tag(text_.substr(begin, tag.end - begin));
  const std::string written_name =
      href->prefix.empty() ? std::string(href->local) : fmt::format("{}:{}", href->prefix, href->local);
  if (!raw || !raw_attribute(*raw, written_name)) {
    refuse(uncombinable_rewrite_refusal(element, where_words()));
    return;
  }
  embedded->attribute = raw_attribute(*raw, written_name)->name;
  tag_edits_[edit_of(frame, begin, tag.end, element)].embedded = std::move(embedded);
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
    const bool fold = edit.fold && folds && !(edit.fold_reachable_by_use && use_);
    if (!fold) edit.fold.reset();
    edit.active = edit.vars || edit.fold || !edit.added_result.empty() || edit.embedded || edit.shadow;
    if (!edit.active) continue;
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
    if (edit.embedded && attribute.name == edit.embedded->attribute) {
      out.put(' ');
      out.put(attribute.name);
      out.put("=\"");
      MarkupOutput document_size;
      edit.embedded->rewriter->write(document_size);
      if (edit.embedded->rewriter->refusal()) {
        refuse(*edit.embedded->rewriter->refusal());
        return;
      }
      if (out.writes()) {
        std::string document;
        document.reserve(document_size.size());
        MarkupOutput document_out(document);
        edit.embedded->rewriter->write(document_out);
        put_data_url(out, edit.embedded->header, document);
      } else {
        out.put("data:");
        out.count(MarkupOutput::escaped_size(edit.embedded->header) + std::string_view(";base64,").size() +
                  (document_size.size() + 2) / 3 * 4);
      }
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

std::size_t DocumentRewriter::write_style(MarkupOutput& out, std::size_t at, const StyleEdit& edit) {
  out.put(text_.substr(at, edit.begin - at));
  const std::string& css = sheet_texts_[edit.sheet];
  const CssSheet& sheet = sheets_[edit.sheet];
  out.put("<![CDATA[");
  std::size_t from = 0;
  for (const CssRule& rule : sheet.rules) {
    for (const CssSheetDeclaration& d : rule.declarations) {
      if (d.declaration.name.starts_with("--") || !mentions_css_var(d.declaration.value)) continue;
      out.put(std::string_view(css).substr(from, d.value_begin - from));
      put_substituted(out, d.declaration.value, CustomProperties::Context::Cdata, edit.line_offset);
      if (refusal_) return edit.end;
      from = d.value_end;
    }
  }
  const std::string_view rest = std::string_view(css).substr(from);
  if (rest.find("]]>") != std::string_view::npos) {
    refuse(cannot_tell_refusal("var() in a style sheet", where(edit.line_offset)));
    return edit.end;
  }
  out.put(rest);
  out.put("]]>");
  return edit.end;
}

}  // namespace

FigureReading read_figure_for_drawing(std::string_view svg, std::size_t markup_limit) {
  FigureReading reading{{}, std::string()};
  DocumentRewriter rewriter(svg, 0, {}, Embedding::None, nullptr, &reading.markup);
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
    rewriter.custom().forget_written();
    MarkupOutput counted;
    rewriter.write(counted);
    return counted.size();
  };
  std::size_t size = counted_size();
  if (rewriter.refusal()) {
    reading.drawn = std::unexpected(FigureRewriteRefusal{*rewriter.refusal()});
    return reading;
  }
  // A fold that would carry the figure past its bound is not made: the shape keeps its layer.
  if (size > markup_limit) {
    rewriter.give_up_growing_folds(size - markup_limit);
    size = counted_size();
  }
  if (size > markup_limit) {
    rewriter.give_up_folds();
    size = counted_size();
  }
  if (size > markup_limit) {
    const auto& largest = rewriter.custom().largest();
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
  reading.drawn = std::move(text);
  return reading;
}

}  // namespace palisor::exports
