// Ordinary charts of the kinds a behaviour-analysis page draws (tests/export/ordinary_figures/:
// lines, bars with gradients, a pie, axes and labels, clip paths, a logo image, inlined computed
// styles on every element, class names that say filter or mask, a tooltip with a small drop
// shadow, a legend with a small blur, areas with markers), each drawn at its own size (a viewBox)
// and put on the page by its root's width and height, as a page saves a chart for export: every
// one is exported through the real export path as a PNG at 300 dpi and as a PDF on an A4 and an
// A3 page in landscape and on a 1200 pt square, and none is refused.
#include "export/figure_export.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

const std::filesystem::path kFigures = PALISOR_ORDINARY_FIGURES;

std::vector<std::string> figure_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFigures)) {
    if (entry.path().extension() == ".svg") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The figure with the page's size in points on its root.
std::string on_page(const std::string& name, int width_pt, int height_pt) {
  std::ifstream in(kFigures / (name + ".svg"), std::ios::binary);
  std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t root = svg.find("<svg ");
  EXPECT_NE(root, std::string::npos) << name;
  return svg.insert(root + 5, "width=\"" + std::to_string(width_pt) + "pt\" height=\"" + std::to_string(height_pt) +
                                  "pt\" ");
}

struct Page {
  const char* name;
  int width_pt, height_pt;
  std::uint32_t width_px, height_px;  // at 300 dpi
};
constexpr Page kPages[] = {
    {"A4", 842, 595, 3508, 2479},
    {"A3", 1191, 842, 4963, 3508},
    {"1200 pt square", 1200, 1200, 5000, 5000},
};

class OrdinaryFigureTest : public ::testing::TestWithParam<std::string> {};

TEST(OrdinaryFiguresTest, TheTableHoldsTenChartsAtLeast) { EXPECT_GE(figure_names().size(), 10u); }

TEST_P(OrdinaryFigureTest, IsExportedAtEveryPageSize) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.name);
    const std::string svg = on_page(GetParam(), page.width_pt, page.height_pt);
    const auto png = render_figure(svg, "png", page.width_pt, page.height_pt, 300);
    ASSERT_TRUE(png.has_value()) << png.error();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size())) << image.message;
    EXPECT_EQ(image.width, page.width_px);
    EXPECT_EQ(image.height, page.height_px);
    png_image_free(&image);
    const auto pdf = render_figure(svg, "pdf", page.width_pt, page.height_pt, std::nullopt);
    ASSERT_TRUE(pdf.has_value()) << pdf.error();
    EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 8), "%PDF-1.7");
  }
}

INSTANTIATE_TEST_SUITE_P(Charts, OrdinaryFigureTest, ::testing::ValuesIn(figure_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace palisor::exports
