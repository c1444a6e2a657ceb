#include "export/figure_primitive_place.hpp"

#include "export/figure_refusals.hpp"
#include "export/figure_sax_reading.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace palisor::exports {
namespace {

// Counts the SVG elements of one name in the figure's own text, and the line of the first.
class ElementCount final : public SaxListener {
 public:
  ElementCount(std::string_view text, std::string_view element) : text_(text), element_(element) {}

  void start(const SaxStart& tag) override {
    if (tag.in_entity || tag.local != element_ || tag.uri != kSvgNamespace) return;
    if (count_++ == 0 && offsets_known_) {
      const std::size_t open = text_.rfind('<', tag.end);
      first_line_ = line_of(text_, open == std::string_view::npos ? tag.end : open);
    }
  }
  void end(bool, std::size_t) override {}
  void text(std::string_view) override {}
  void instruction(std::string_view, std::string_view) override {}
  void offsets_lost(std::string_view) override { offsets_known_ = false; }

  std::size_t count() const { return count_; }
  std::size_t first_line() const { return first_line_; }  // 0: not known

 private:
  std::string_view text_;
  std::string_view element_;
  std::size_t count_ = 0;
  std::size_t first_line_ = 0;
  bool offsets_known_ = true;
};

}  // namespace

std::string filter_primitive_subject(std::string_view figure, std::string_view element) {
  ElementCount count(figure, element);
  (void)read_markup(figure, count);
  if (count.count() == 1 && count.first_line() != 0) {
    return fmt::format("the {}{}", element, figure_place(count.first_line(), ""));
  }
  if (count.count() == 1) return fmt::format("the figure's one {}", element);
  if (count.count() > 1) return fmt::format("one of the figure's {} {} elements", count.count(), element);
  return fmt::format("an {} the figure is drawn with", element);
}

}  // namespace palisor::exports
