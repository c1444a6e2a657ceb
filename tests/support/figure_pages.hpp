// A figure's markup set on a page of a given size in points: its root's own width and height
// taken out and the page's put in. Header only, so that the benchmarks share it. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::testing {

inline std::string sized_for_page(std::string svg, int width_pt, int height_pt) {
  const std::size_t root = svg.find("<svg");
  const std::size_t close = svg.find('>', root);
  std::string tag = svg.substr(root, close - root);
  for (const std::string_view attribute : {" width=\"", " height=\""}) {
    if (const std::size_t at = tag.find(attribute); at != std::string::npos) {
      tag.erase(at, tag.find('"', at + attribute.size()) + 1 - at);
    }
  }
  tag.insert(4, " width=\"" + std::to_string(width_pt) + "pt\" height=\"" + std::to_string(height_pt) + "pt\"");
  return svg.replace(root, close - root, tag);
}

}  // namespace palisor::testing
