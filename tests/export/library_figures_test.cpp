// Figures as charting libraries write them (tests/export/library_figures/, made once by
// tools/figure-corpus/make-corpus.mjs with pinned vega-lite, vega, echarts, d3 and Observable
// Plot): a tooltip group with a drop shadow, feDropShadow on bars, lines and pie slices (echarts'
// shadowBlur), Plot's tip with drop-shadow() in rgba() and its box filled through var(), point
// symbols through <use>, opacity on
// every point (vega-lite), an inlined @font-face, an SVG logo, a JPEG and a PNG as data: images.
// Each is exported through the real export path on an A4 and an A3 page in landscape and on a
// 1200 pt square, as a PNG at 300 dpi and as a PDF, and none is refused. A figure the program
// rewrites before drawing is compared, pixel for pixel, with the drawing of its hand-written
// reference beside it (NAME.reference.svg: each feDropShadow in its SVG 1.1 form, each point's
// opacity on a group of its own, the custom property's value written out) on the A4 page: the
// references cost as much again as the figure (the scatters' 300 page-sized layers about 2 s at
// A4 and 5 s at 1200 pt), and the larger pages are the same drawing at another scale.
#include "export/figure_export.hpp"

#include "figure_pages.hpp"

#include <gtest/gtest.h>
#include <png.h>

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

std::vector<std::uint8_t> pixels_of(const std::vector<std::uint8_t>& png, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<std::uint8_t> rgba;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return rgba;
  image.format = PNG_FORMAT_RGBA;
  width = image.width;
  height = image.height;
  rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) rgba.clear();
  return rgba;
}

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

TEST_P(LibraryFigureTest, IsExportedAtEveryPageSizeAsItsReferenceIsDrawn) {
  const std::string svg = library_figure_text(kLibraryFigures / (GetParam() + ".svg"));
  const std::filesystem::path reference_path = kLibraryFigures / (GetParam() + std::string(kReference) + ".svg");
  const bool has_reference = std::filesystem::exists(reference_path);
  for (const LibraryPage& page : kLibraryPages) {
    SCOPED_TRACE(page.name);
    const std::string on_page = testing::sized_for_page(svg, page.width_pt, page.height_pt);
    const auto png = render_figure(on_page, "png", page.width_pt, page.height_pt, 300);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto pdf = render_figure(on_page, "pdf", page.width_pt, page.height_pt, std::nullopt);
    ASSERT_TRUE(pdf.has_value()) << pdf.error();
    EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 8), "%PDF-1.7");
    std::uint32_t width = 0, height = 0;
    const std::vector<std::uint8_t> ours = pixels_of(*png, width, height);
    ASSERT_EQ(ours.size(), std::size_t{width} * height * 4);
    EXPECT_EQ(width, static_cast<std::uint32_t>(page.width_pt * 300 / 72.0 + 0.5));
    // Something is drawn: the figure is not a white page.
    EXPECT_NE(std::count(ours.begin(), ours.end(), std::uint8_t{255}), static_cast<std::ptrdiff_t>(ours.size()));
    if (!has_reference || page.width_pt != kLibraryPages[0].width_pt) continue;

    const std::string reference = testing::sized_for_page(library_figure_text(reference_path), page.width_pt, page.height_pt);
    const auto reference_png = render_figure(reference, "png", page.width_pt, page.height_pt, 300);
    ASSERT_TRUE(reference_png.has_value()) << reference_png.error();
    std::uint32_t reference_width = 0, reference_height = 0;
    const std::vector<std::uint8_t> theirs = pixels_of(*reference_png, reference_width, reference_height);
    ASSERT_EQ(theirs.size(), ours.size());
    // Within the rounding of a channel drawn at a fraction once or twice: a shadow or a point left
    // out, or drawn at another opacity, is tens of levels off.
    int largest = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) largest = std::max(largest, std::abs(int{ours[i]} - int{theirs[i]}));
    EXPECT_LE(largest, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryFigureTest, ::testing::ValuesIn(library_figure_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace palisor::exports
