/*
 * Reads the figure's markup once with a listener that counts the matching elements and keeps the
 * line of the first, then turns that pair into the words of a message. The wording depends on the
 * count and on whether a line is known. Callers that need the words more than once can keep the
 * places and skip the second reading.
 */
#include "export/figure_primitive_place.hpp"

#include "export/figure_refusals.hpp"
#include "export/figure_renderer_log.hpp"
#include "export/figure_sax_reading.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace palisor::exports {
namespace {

// Counts the SVG elements of one name (and id, where one is given: its head where cut) in the
// figure's own text, and the line of the first.
class ElementCount final : public SaxListener {
 public:
  ElementCount(std::string_view text, std::string_view element, std::string_view id, bool id_cut)
      : text_(text), element_(element), id_(id), id_cut_(id_cut) {}

  void start(const SaxStart& tag) override {
    if (tag.in_entity || tag.local != element_ || tag.uri != kSvgNamespace || !has_id(tag)) return;
    // The count goes up at every match, even once offsets are lost; only the first match can set
    // the line, and a loss reported after it leaves that line standing.
    if (count_++ == 0 && offsets_known_) {
      const std::size_t open = text_.rfind('<', tag.end);
      first_line_ = line_of(text_, open == std::string_view::npos ? tag.end : open);
    }
  }
  void end(bool, std::size_t) override {}
  void text(std::string_view) override {}
  void instruction(std::string_view, std::string_view, std::size_t) override {}
  void offsets_lost(std::string_view) override { offsets_known_ = false; }

  std::size_t count() const { return count_; }
  bool has_id(const SaxStart& tag) const {
    if (id_.empty()) return true;
    for (const SaxAttribute& attribute : tag.attributes) {
      if (attribute.local == "id" && attribute.uri.empty()) {
        // A cut id can match several elements: the head "blur1" takes in both "blur1" and
        // "blur10", so the count may exceed one.
        return id_cut_ ? attribute.value.starts_with(id_) : attribute.value == id_;
      }
    }
    return false;
  }
  std::size_t first_line() const { return first_line_; }  // 0: not known

 private:
  std::string_view text_;
  std::string_view element_;
  std::string_view id_;
  bool id_cut_;
  std::size_t count_ = 0;
  std::size_t first_line_ = 0;
  bool offsets_known_ = true;
};

}  // namespace

FilterPrimitivePlaces filter_primitive_places(std::string_view text, std::string_view element, std::string_view id,
                                              bool id_cut) {
  ElementCount count(text, element, id, id_cut);
  (void)read_markup(text, count);
  return {count.count(), count.first_line()};
}

std::string filter_primitive_subject(std::string_view figure, std::string_view element, std::string_view id,
                                     bool id_cut) {
  return filter_primitive_subject(filter_primitive_places(figure, element, id, id_cut), element, id, id_cut);
}

std::string filter_primitive_subject(const FilterPrimitivePlaces& places, std::string_view element, std::string_view id,
                                     bool id_cut) {
  const std::string name = printable_log_text(element);
  const std::string with_id =
      id.empty() ? std::string() : fmt::format(" with id \"{}{}\"", printable_log_text(id), id_cut ? "…" : "");
  if (places.count == 1 && places.first_line != 0) {
    // No space is written before the place, so figure_place has to supply its own.
    return fmt::format("the {}{}{}", name, with_id, figure_place(places.first_line, ""));
  }
  if (places.count == 1) return fmt::format("the figure's one {}{}", name, with_id);
  if (places.count > 1) return fmt::format("one of the figure's {} {} elements{}", places.count, name, with_id);
  return fmt::format("an {}{} the figure is drawn with", name, with_id);
}

}  // namespace palisor::exports
