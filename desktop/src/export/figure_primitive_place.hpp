// The words that name a filter primitive librsvg could not draw, as the figure's own text places
// it: librsvg's log names only the primitive's element, so its line is known where the figure
// holds one element of that name, and said in words where it holds none or several. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::exports {

// "the feImage on line 4", "one of the figure's 3 feImage elements", or, where the figure's own
// text holds none (a primitive its rewrite wrote, or one in a document it embeds), "an
// feGaussianBlur the figure is drawn with".
std::string filter_primitive_subject(std::string_view figure, std::string_view element);

}  // namespace palisor::exports
