// Figures as charting libraries write them (tests/export/library_figures/, made once by
// tools/figure-corpus/make-corpus.mjs with pinned vega-lite, vega, echarts, d3 and Observable
// Plot): a tooltip group with a drop shadow, feDropShadow on bars, lines and pie slices (echarts'
// shadowBlur), Plot's tip with drop-shadow() in rgba() and its box filled through var(), point
// symbols through <use>, opacity on
// every point (vega-lite), an inlined @font-face, an SVG logo, a JPEG and a PNG as data: images.
// Each is exported through the real export path as a PNG on an A4 page at 300 dpi, and none is
// refused; a figure the program rewrites before drawing is compared, pixel for pixel, with the
// drawing of its hand-written reference beside it (NAME.reference.svg: each feDropShadow in its SVG
// 1.1 form, each point's opacity on a group of its own, the custom property's value written out).
// The larger pages are the same drawing at another scale: only the chart that comes nearest the
// drawing child's bound is drawn on the largest, and one chart is exported as a PDF.
#include "export/figure_export.hpp"

#include "figure_pages.hpp"
#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

const std::filesystem::path kLibraryFigures = PALISOR_LIBRARY_FIGURES;
constexpr std::string_view kReference = ".reference";

std::vector<std::string> library_figure_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kLibraryFigures)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".svg" && !stem.ends_with(kReference)) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string library_figure_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The figure with the page's size in points on its root, in place of the size the library wrote.
struct LibraryPage {
  const char* name;
  int width_pt, height_pt;
};
constexpr LibraryPage kLibraryPages[] = {{"A4", 842, 595}, {"A3", 1191, 842}, {"1200 pt square", 1200, 1200}};

class LibraryFigureTest : public ::testing::TestWithParam<std::string> {};

TEST(LibraryFiguresTest, TheCorpusHoldsEveryShapeItIsMadeFor) {
  const std::vector<std::string> names = library_figure_names();
  std::string all;
  for (const std::string& name : names) all += library_figure_text(kLibraryFigures / (name + ".svg"));
  EXPECT_GE(names.size(), 11u);
  for (const char* shape : {"<feDropShadow", "drop-shadow(0 3px 4px rgba(", "<use", "opacity=\"0.7\"", "@font-face",
                            "data:image/svg+xml;base64,", "data:image/jpeg;base64,", "data:image/png;base64,",
                            "filter=\"url(#tooltip-shadow)\"", "fill=\"var(--plot-background)\""}) {
    EXPECT_NE(all.find(shape), std::string::npos) << shape;
  }
}

// The pixels of the chart exported on the page as a PNG at 300 dpi.
testing::FigurePixels exported(const std::string& svg, const LibraryPage& page) {
  const std::string on_page = testing::sized_for_page(svg, page.width_pt, page.height_pt);
  const auto png = render_figure(on_page, "png", page.width_pt, page.height_pt, 300);
  EXPECT_TRUE(png.has_value()) << png.error();
  return png ? testing::figure_pixels(*png) : testing::FigurePixels{};
}

TEST_P(LibraryFigureTest, IsExportedAsItsReferenceIsDrawn) {
  const std::string svg = library_figure_text(kLibraryFigures / (GetParam() + ".svg"));
  const std::filesystem::path reference_path = kLibraryFigures / (GetParam() + std::string(kReference) + ".svg");
  const LibraryPage& page = kLibraryPages[0];
  const testing::FigurePixels ours = exported(svg, page);
  ASSERT_EQ(ours.width, static_cast<std::uint32_t>(page.width_pt * 300 / 72.0 + 0.5));
  // Something is drawn: the figure is not a white page.
  EXPECT_NE(std::count(ours.rgba.begin(), ours.rgba.end(), std::uint8_t{255}),
            static_cast<std::ptrdiff_t>(ours.rgba.size()));
  if (!std::filesystem::exists(reference_path)) return;
  // Within the rounding of a channel drawn at a fraction once or twice: a shadow or a point left
  // out, or drawn at another opacity, is tens of levels off.
  EXPECT_LE(testing::figure_difference(ours, exported(library_figure_text(reference_path), page)).largest, 3);
}

TEST(LibraryFiguresTest, TheLargestPageAndThePdfAreExported) {
  // The chart whose drawing comes nearest the drawing child's memory bound (the echarts pie's
  // shadows, four fifths of it on the 1200 pt square) is drawn there.
  const testing::FigurePixels pie =
      exported(library_figure_text(kLibraryFigures / "echarts_pie_shadow.svg"), kLibraryPages[2]);
  EXPECT_EQ(pie.width, 5000u);
  // The PDF once: text kept as text with the inlined face, Plot's tip shadow and its var() fill.
  const LibraryPage& page = kLibraryPages[1];
  const std::string tip =
      testing::sized_for_page(library_figure_text(kLibraryFigures / "plot_line_tip.svg"), page.width_pt, page.height_pt);
  const auto pdf = render_figure(tip, "pdf", page.width_pt, page.height_pt, std::nullopt);
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 8), "%PDF-1.7");
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryFigureTest, ::testing::ValuesIn(library_figure_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace palisor::exports
