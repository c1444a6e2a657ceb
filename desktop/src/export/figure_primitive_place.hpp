// The words that name a filter primitive librsvg names in its log, as the figure's own text places
// it: the log names the primitive's element, and its id only where the error was found before
// drawing, so its line is known where the figure holds one element of that name (and of that id,
// where the log gives one), and said in words where it holds none or several. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palisor::exports {

// The SVG elements of one name in a text (outside entities), and of one id where one is given
// (its head, where `id_cut`): how many, and the line of the first (0: not known).
struct FilterPrimitivePlaces {
  std::size_t count = 0;
  std::size_t first_line = 0;
};
FilterPrimitivePlaces filter_primitive_places(std::string_view text, std::string_view element,
                                              std::string_view id = {}, bool id_cut = false);

// "the feImage on line 4", "one of the figure's 3 feImage elements", or, where the figure's own
// text holds none (a primitive its rewrite wrote, or one in a document it embeds), "an
// feGaussianBlur the figure is drawn with". With the id the log gives (its head, where `id_cut`),
// the elements of that id are the ones counted, and the words name it: "the feDiffuseLighting
// with id "l" on line 4".
std::string filter_primitive_subject(std::string_view figure, std::string_view element, std::string_view id = {},
                                     bool id_cut = false);
// The same words of places the figure's text was read for already.
std::string filter_primitive_subject(const FilterPrimitivePlaces& places, std::string_view element,
                                     std::string_view id = {}, bool id_cut = false);

}  // namespace palisor::exports
