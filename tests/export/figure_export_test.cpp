#include "export/figure_export.hpp"
#include "export/figure_primitive_place.hpp"
#include "export/figure_rewrite.hpp"
#include "export/figure_renderer.hpp"

#include "core/base64.hpp"
#include "platform/modules/program_module.hpp"

#include "capture_sink.hpp"
#include "command_output.hpp"
#include "figure_pixels.hpp"
#include "keyed_databases.hpp"
#include "own_memory.hpp"
#include "temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <thread>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string svg_of(const std::string& width, const std::string& height, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height + "\">" + body +
         "</svg>";
}

// A small figure: an opaque red bar, a blue line and three runs of text in the embedded faces.
std::string sample_body() {
  return "<rect x=\"100\" y=\"100\" width=\"200\" height=\"150\" fill=\"#ff0000\"/>"
         "<line x1=\"50\" y1=\"400\" x2=\"500\" y2=\"700\" stroke=\"#0000ff\" stroke-width=\"4\"/>"
         "<text x=\"60\" y=\"60\" font-family=\"TeX Gyre Heros\" font-size=\"24\">Baseline phase</text>"
         "<text x=\"60\" y=\"320\" font-family=\"TeX Gyre Heros\" font-size=\"20\" font-weight=\"bold\">Intervention</text>"
         "<text x=\"60\" y=\"800\" font-family=\"TeX Gyre Heros\" font-size=\"18\" font-style=\"italic\">Sessions</text>"
         // A family only the system has: it cannot be reached, the text falls back to an embedded face.
         "<text x=\"300\" y=\"800\" font-family=\"DejaVu Sans\" font-size=\"18\">Phase change</text>";
}

// A figure with the given width, height and viewBox attributes (none where empty) and a square.
std::string viewed(const std::string& width, const std::string& height, const std::string& view_box) {
  auto attribute = [](const char* name, const std::string& value) {
    return value.empty() ? std::string() : " " + std::string(name) + "=\"" + value + "\"";
  };
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"" + attribute("width", width) + attribute("height", height) +
         attribute("viewBox", view_box) + "><rect width=\"5\" height=\"5\"/></svg>";
}

std::string a4_svg() { return svg_of("595.5pt", "842pt", sample_body()); }

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  std::vector<std::string> chunks;  // chunk types in file order
  Bytes rgba;                       // decoded by libpng, 4 bytes per pixel

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Png read_png(const Bytes& bytes) {
  Png png;
  EXPECT_GE(bytes.size(), 33u);
  for (std::size_t at = 8; at + 8 <= bytes.size();) {
    const std::uint32_t length = be32(&bytes[at]);
    png.chunks.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    at += 12 + length;
  }
  png.bit_depth = bytes[24];
  png.colour_type = bytes[25];
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  png.width = image.width;
  png.height = image.height;
  png.rgba.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) << image.message;
  return png;
}

Bytes ok(std::expected<Bytes, std::string> result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? std::move(*result) : Bytes{};
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PDF with its creation date blanked, the one part that depends on the clock.
std::string without_date(const Bytes& pdf) {
  return std::regex_replace(std::string(pdf.begin(), pdf.end()), std::regex("/CreationDate \\([^)]*\\)"), "");
}

TEST(FigureExportTest, RequestChecksFailInTheirOrderWithTheirTexts) {
  const std::string bad = "not svg at all";
  // A filter a group draws through, in markup that does not parse: no count of its surfaces stands
  // before the parse, whatever the page's size.
  const std::string filter_text =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter>"
      "<g filter=\"url(#f)\"/>";
  struct Case {
    std::string svg, format;
    double width, height;
    std::optional<std::uint32_t> dpi;
    std::string error;  // empty: the export succeeds
  };
  const std::vector<Case> cases = {
      {bad, "PNG", 100, 100, 0, "unsupported export format: PNG"},
      {bad, "Pdf", 100, 100, 0, "unsupported export format: Pdf"},
      {bad, "", 100, 100, 0, "unsupported export format: "},
      {bad, "png", 100, 100, 0, "dpi must be between 1 and 1200, got 0"},
      {bad, "png", 100, 100, 1201, "dpi must be between 1 and 1200, got 1201"},
      // 10000x10000 px is exactly the ceiling: the SVG is parsed (and fails); one pixel more is refused first.
      {bad, "png", 10000, 10000, 72, "svg parse: SVG data parsing failed cause "},
      {bad, "png", 10001, 10000, 72,
       "requested PNG export is 10001x10000px (100010000 px total), which exceeds the 100000000px raster ceiling; "
       "reduce dpi or figure size"},
      {bad, "png", 2400, 2401, 300,
       "requested PNG export is 10000x10004px (100040000 px total), which exceeds the 100000000px raster ceiling; "
       "reduce dpi or figure size"},
      {bad, "pdf", 100, 100, 5000, "svg parse: SVG data parsing failed cause "},
      // libpng writes at most 1,000,000 px a side: wider or taller is refused before drawing.
      {bad, "png", 1000001, 99, 72,
       "requested PNG export is 1000001x99px, wider or taller than the 1000000px a side that PNG encoding accepts; "
       "nothing was written; reduce dpi or figure size"},
      {bad, "png", 99, 1000001, 72,
       "requested PNG export is 99x1000001px, wider or taller than the 1000000px a side that PNG encoding accepts; "
       "nothing was written; reduce dpi or figure size"},
      {bad, "png", 1000000, 100, 72, "svg parse: SVG data parsing failed cause "},
      {filter_text, "png", 2400, 2400, 300, "svg parse: SVG data parsing failed cause "},
      {filter_text, "pdf", 14400, 14400, std::nullopt, "svg parse: SVG data parsing failed cause "},
      // A PDF without filters or masks stays vector however large its page.
      {bad, "pdf", 14400, 14400, std::nullopt, "svg parse: SVG data parsing failed cause "},
      // The declared size as the parser reads it: absent or in percent, that share of the viewBox;
      // without a viewBox, of the default 100 x 100 user units.
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\" height=\"5\"/></svg>", "png", 100, 100, 72, ""},
      {viewed("", "", "0 0 400 300"), "png", 400, 300, 72, ""},
      {viewed("100%", "100%", "0 0 400 300"), "pdf", 400, 300, std::nullopt, ""},
      {viewed("50%", "50%", "0 0 400 300"), "png", 200, 150, 72, ""},
      {viewed("50%", "25%", ""), "pdf", 50, 25, std::nullopt, ""},
      {viewed("120pt", "", "0 0 400 300"), "png", 120, 300, 72, ""},
      {viewed("", "", "0 0 400 300"), "png", 842, 595, 72,
       "figure size mismatch: requested 842x595pt, SVG declares 400x300pt"},
      {viewed("50%", "", ""), "png", 100, 100, 72, "figure size mismatch: requested 100x100pt, SVG declares 50x100pt"},
      // A size that is zero or negative is no size.
      {viewed("", "", "0 0 0 300"), "png", 100, 100, 72, "svg parse: SVG has an invalid size"},
      {viewed("0%", "", "0 0 400 300"), "png", 100, 100, 72, "svg parse: SVG has an invalid size"},
      {viewed("0", "100", ""), "png", 100, 100, 72, "svg parse: SVG has an invalid size"},
      {viewed("-5", "100", ""), "pdf", 100, 100, std::nullopt, "svg parse: SVG has an invalid size"},
      {svg_of("500.01", "100", ""), "png", 500, 100, 72,
       "figure size mismatch: requested 500x100pt, SVG declares 500.010009765625x100pt"},
      {svg_of("500.02", "100", ""), "pdf", 500, 100, std::nullopt,
       "figure size mismatch: requested 500x100pt, SVG declares 500.0199890136719x100pt"},
      {svg_of("595.2756", "842", ""), "pdf", 595.5, 842, std::nullopt,
       "figure size mismatch: requested 595.5x842pt, SVG declares 595.2755737304688x842pt"},
      {svg_of("500.005", "100", ""), "png", 500, 100, 72, ""},
      {svg_of("0.4", "100", ""), "png", 0.4, 100, 72, "pixmap alloc"},
      {svg_of("468", "100", ""), "pdf", 468, 100, 0, ""},
      {svg_of("468", "100", ""), "pdf", 468, 100, 5000, ""},
      {svg_of("100", "100", ""), "png", 100, 100, 1200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.width) + " " + c.error);
    const auto result = render_figure(c.svg, c.format, c.width, c.height, c.dpi);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else if (c.error.ends_with("cause ")) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error.size());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A 16 x 16 JPEG of #1f4e9c, written once with libjpeg (quality 90).
constexpr std::string_view kBlueJpegBase64 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMU"
    "FRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU"
    "FBQUFBQUFBT/wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUF"
    "BAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVW"
    "V1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi"
    "4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAEC"
    "AxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVm"
    "Z2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq"
    "8vP09fb3+Pn6/9oADAMBAAIRAxEAPwD5sooor99Py8//2Q==";

// An A4 page in landscape whose content draws the square from 100 to 200 pt; the prolog stands
// before the root.
std::string a4_chart(const std::string& content, const std::string& prolog = "") {
  return prolog +
         "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"842pt\" "
         "height=\"595pt\" viewBox=\"0 0 842 595\"><path d=\"M40 20 V555 H822\" stroke=\"#222\" fill=\"none\"/>" +
         content + "</svg>";
}

// The ordinary content of charts: filters on groups and paths, drop-shadow() with rgba(), <use>,
// SVG and JPEG images as data: URLs, an inlined web font, internal entities, a data: style
// sheet, and words that name filters or @import. Each is exported at A4 and 300 dpi as PNG and
// PDF, the square drawn in the PNG; a style sheet from outside the figure is refused in words.
TEST(FigureExportTest, OrdinaryChartContentIsDrawnAndOutsideStyleSheetsAreRefused) {
  const std::string square = "d=\"M100 100 H200 V200 H100 Z\" fill=\"#1f4e9c\"";
  const std::string shadow =
      "<filter id=\"shadow\" x=\"-20%\" y=\"-20%\" width=\"140%\" height=\"140%\"><feGaussianBlur "
      "in=\"SourceAlpha\" stdDeviation=\"2\"/><feOffset dx=\"1\" dy=\"2\" result=\"o\"/><feMerge><feMergeNode "
      "in=\"o\"/><feMergeNode in=\"SourceGraphic\"/></feMerge></filter>";
  const std::string blue_svg = base64::encode(std::string_view(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" "
      "fill=\"#1f4e9c\"/></svg>"));
  const std::string jpeg(kBlueJpegBase64);
  const std::string image = "x=\"100\" y=\"100\" width=\"100\" height=\"100\" preserveAspectRatio=\"none\"";
  const std::string imported =
      "the figure's SVG imports a style sheet from outside the figure (@import), which figure export does not load: a "
      "figure is drawn from its own text alone; nothing was written";
  const std::string linked =
      "the figure's SVG links a style sheet from outside the figure (an xml-stylesheet instruction), which figure "
      "export does not load: a figure is drawn from its own text alone; nothing was written";
  struct Case {
    std::string what, svg;
    std::string error = {};  // empty: exported, the square drawn
  };
  const std::vector<Case> cases = {
      {"a tooltip group with a drop shadow",
       a4_chart(shadow + "<g filter=\"url(#shadow)\" transform=\"translate(100 100)\"><rect width=\"100\" "
                         "height=\"100\" fill=\"#1f4e9c\"/><text y=\"20\">Session 4</text></g>")},
      {"shadows on paths", a4_chart(shadow + "<path " + square + " filter=\"url(#shadow)\"/><path d=\"M300 300 H400\" "
                                              "stroke=\"#c33\" filter=\"url(#shadow)\"/>")},
      {"drop-shadow() with rgba()",
       a4_chart("<path " + square + " filter=\"drop-shadow(0 3px 4px rgba(0,0,0,0.2))\"/><path d=\"M300 300 H400\" "
                                    "stroke=\"#c33\" style=\"filter: drop-shadow(0 1px 2px hsla(0, 0%, 0%, 0.3))\"/>")},
      {"point symbols through use", a4_chart(shadow + "<defs><path id=\"pt\" " + square + "/></defs><use href=\"#pt\"/>"
                                                     "<use href=\"#pt\" x=\"300\" filter=\"url(#shadow)\"/>")},
      {"an SVG logo", a4_chart("<image " + image + " href=\"data:image/svg+xml;base64," + blue_svg + "\"/>")},
      {"a JPEG of no type", a4_chart("<image " + image + " href=\"data:;base64," + jpeg + "\"/>")},
      {"a JPEG as image/jpeg", a4_chart("<image " + image + " xlink:href=\"data:image/jpeg;base64," + jpeg + "\"/>")},
      {"an inlined web font",
       a4_chart("<style>@font-face { font-family: Chart; src: url(data:font/woff2;base64,d09GMgABAAAAAA) "
                "format('woff2'); }</style><path " + square + "/><text x=\"300\" y=\"300\" "
                "style=\"font-family: Chart\">Rate</text>")},
      {"internal entities",
       a4_chart("<path d=\"M100 100 H200 V200 H100 Z\" fill=\"&blue;\"/><text x=\"300\" y=\"300\">&phase;</text>",
                "<!DOCTYPE svg [<!ENTITY blue \"#1f4e9c\"><!ENTITY phase \"Baseline\">]>")},
      {"a data: style sheet", a4_chart("<style>@import url(data:text/css,.bar%7Bfill:%231f4e9c%7D);</style>"
                                       "<path class=\"bar\" d=\"M100 100 H200 V200 H100 Z\"/>")},
      {"a linked data: style sheet",
       a4_chart("<path class=\"bar\" d=\"M100 100 H200 V200 H100 Z\"/>",
                "<?xml-stylesheet type=\"text/css\" href=\"data:text/css,.bar%7Bfill:%231f4e9c%7D\"?>")},
      {"words naming filters and @import",
       a4_chart("<style>/* @import url(a.css) */ .filter-label { content: \"@import 'b.css'\" }</style><path " +
                square + " class=\"filter-label\"/><text x=\"300\" y=\"300\">Filtered: see @import notes</text>")},
      {"an outside style sheet",
       a4_chart("<style>@import url(https://example.org/chart.css);</style><path " + square + "/>"), imported},
      {"an outside style sheet by name", a4_chart("<style>@IMP\\6f rt 'theme.css';</style><path " + square + "/>"),
       imported},
      {"a linked outside style sheet",
       a4_chart("<path " + square + "/>", "<?xml-stylesheet type=\"text/css\" href=\"chart.css\"?>"), linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto png = render_figure(c.svg, "png", 842, 595, 300);
    const auto pdf = render_figure(c.svg, "pdf", 842, 595, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(png.has_value());
      EXPECT_EQ(png.error(), c.error);
      ASSERT_FALSE(pdf.has_value());
      EXPECT_EQ(pdf.error(), c.error);
      continue;
    }
    ASSERT_TRUE(png.has_value()) << png.error();
    ASSERT_TRUE(pdf.has_value()) << pdf.error();
    const Png drawn = read_png(*png);
    const double scale = 300.0 / 72.0;
    const auto middle = static_cast<std::uint32_t>(150 * scale);
    const std::uint8_t* centre = drawn.at(middle, middle);
    // A JPEG's colours are within a step or two of the square's.
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(centre[channel], (std::array<int, 3>{0x1f, 0x4e, 0x9c})[channel], 4) << channel;
    }
  }
}

// A figure sized by its viewBox is drawn as the viewBox says, one with a percentage and no viewBox
// at one user unit a point: the 5 x 5 square covers 5 x 5 pixels at 72 dpi, or half that where the
// page shows the viewBox at half its size.
TEST(FigureExportTest, AFigureSizedByItsViewBoxOrInPercentIsDrawnAsItsUserSpaceSays) {
  struct Case {
    std::string svg;
    double width, height;
    std::uint32_t inside, outside;  // a pixel on the square's diagonal, inside it and beyond it
  };
  const std::vector<Case> cases = {
      {viewed("", "", "0 0 400 300"), 400, 300, 4, 6},
      {viewed("50%", "50%", "0 0 400 300"), 200, 150, 1, 3},
      {viewed("50%", "50%", ""), 50, 50, 4, 6},
      {viewed("40pt", "25%", ""), 40, 25, 4, 6},
      {viewed("", "", ""), 100, 100, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svg);
    const Png png = read_png(ok(render_figure(c.svg, "png", c.width, c.height, 72)));
    ASSERT_EQ(png.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(png.at(c.inside, c.inside)[0], 0);
    EXPECT_EQ(png.at(c.outside, c.outside)[0], 255);
  }
}

// A drawing program that is not there, or cannot be run, is named with its path.
TEST(FigureExportTest, AMissingDrawingProgramIsNamed) {
  testing::TempDir dir;
  write_file(dir / "not-executable", Bytes{'#', '!'});
  const std::string svg = svg_of("10", "10", "");
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir / "absent", "svg parse: the figure drawing program " + (dir / "absent").string() +
                           " is missing; nothing was written"},
      {dir / "not-executable", "svg parse: the figure drawing program " + (dir / "not-executable").string() +
                                   " is not an executable file; nothing was written"},
      {dir.path(), "svg parse: the figure drawing program " + dir.path().string() +
                       " is not an executable file; nothing was written"},
  };
  for (const auto& [program, error] : cases) {
    FigureRenderOptions options;
    options.child.program = program;
    for (const char* format : {"png", "pdf"}) {
      const auto result = render_figure(svg, format, 10, 10, 72, options);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), error);
    }
  }
}

TEST(FigureExportTest, TooManyElementsIsTheParsersLimit) {
  std::string body;
  body.reserve(14'000'000);
  for (int i = 0; i < 1'000'001; ++i) body += "<g/>";
  const auto result = render_figure(svg_of("100", "100", body), "pdf", 100, 100, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "svg parse: the maximum number of SVG elements has been reached");
}

TEST(FigureExportTest, PngIsOpaqueRgbaWithoutResolutionAtTheDefaultDpi) {
  // The document's own background is transparent: the canvas stays white wherever nothing is drawn.
  const Png png = read_png(ok(render_figure(a4_svg(), "png", 595.5, 842, std::nullopt)));
  EXPECT_EQ(png.width, 2481u);
  EXPECT_EQ(png.height, 3508u);
  EXPECT_EQ(png.colour_type, 6);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.chunks.front(), "IHDR");
  EXPECT_EQ(std::count(png.chunks.begin(), png.chunks.end(), "pHYs"), 0);
  const double scale = 300.0 / 72.0;
  auto pixel = [&](double x_pt, double y_pt) {
    const std::uint8_t* p = png.at(static_cast<std::uint32_t>(x_pt * scale), static_cast<std::uint32_t>(y_pt * scale));
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(5, 5), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(590, 838), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(200, 175), (std::vector<int>{255, 0, 0, 255}));
  // Half-transparent paint is blended over the white canvas and written un-premultiplied.
  const Png blended = read_png(ok(render_figure(
      svg_of("10", "10", "<rect width=\"10\" height=\"10\" fill=\"#000000\" fill-opacity=\"0.5\"/>"), "png", 10, 10, 72)));
  const std::uint8_t* p = blended.at(5, 5);
  EXPECT_NEAR(p[0], 128, 1);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[3], 255);
}

TEST(FigureExportTest, ReferencesToFilesAreNotLoaded) {
  testing::TempDir dir;
  const Bytes red = ok(render_figure(svg_of("8", "8", "<rect width=\"8\" height=\"8\" fill=\"red\"/>"), "png", 8, 8, 72));
  write_file(dir / "red.png", red);
  const std::string path = (dir / "red.png").string();
  for (const std::string& href : {path, "file://" + path}) {
    SCOPED_TRACE(href);
    const std::string svg = svg_of("8", "8", "<image xmlns:xlink=\"http://www.w3.org/1999/xlink\" xlink:href=\"" + href +
                                                 "\" href=\"" + href + "\" width=\"8\" height=\"8\"/>");
    const Png png = read_png(ok(render_figure(svg, "png", 8, 8, 72)));
    EXPECT_EQ(std::vector<int>(png.at(4, 4), png.at(4, 4) + 4), (std::vector<int>{255, 255, 255, 255}));
  }
  // The same image inline is drawn.
  const std::string inline_svg = svg_of("8", "8", "<image href=\"data:image/png;base64," + base64::encode(red) +
                                                      "\" width=\"8\" height=\"8\"/>");
  const Png drawn = read_png(ok(render_figure(inline_svg, "png", 8, 8, 72)));
  EXPECT_EQ(std::vector<int>(drawn.at(4, 4), drawn.at(4, 4) + 4), (std::vector<int>{255, 0, 0, 255}));
}

TEST(FigureExportTest, TiledCanvasEqualsOneDrawing) {
  const std::string svg = a4_svg();
  const Bytes whole = ok(render_figure(svg, "png", 595.5, 842, 72));
  FigureRenderOptions in_tiles;
  in_tiles.tile_side = 97;
  const Bytes tiled = ok(render_figure(svg, "png", 595.5, 842, 72, in_tiles));
  EXPECT_EQ(read_png(tiled).width, 596u);
  EXPECT_TRUE(whole == tiled);
}

TEST(FigureExportTest, PdfHasTheDeclaredPageTextAndEmbeddedSubsets) {
  testing::TempDir dir;
  // Requested 595.5 wide; the page takes the SVG's own 595.505, within the tolerance.
  const std::string svg = svg_of("595.505pt", "842pt", sample_body());
  const Bytes pdf = ok(render_figure(svg, "pdf", 595.5, 842, 0));
  ASSERT_GE(pdf.size(), 8u);
  EXPECT_EQ(std::string(pdf.begin(), pdf.begin() + 8), "%PDF-1.7");
  const auto file = (dir / "figure.pdf").string();
  write_file(file, pdf);

  EXPECT_NE(testing::output_of("pdfinfo " + file).find("595.505 x 842 pts"), std::string::npos)
      << testing::output_of("pdfinfo " + file);
  const std::string fonts = testing::output_of("pdffonts " + file);
  for (const std::string face : {"TeXGyreHeros-Regular", "TeXGyreHeros-Bold", "TeXGyreHeros-Italic"}) {
    EXPECT_TRUE(std::regex_search(fonts, std::regex("[A-Z]{6}\\+" + face + " +\\S.* yes +yes "))) << fonts;
  }
  // The header and its rule, then exactly the three faces.
  EXPECT_EQ(testing::count_of(fonts, "\n"), 5u) << fonts;
  const std::string text = testing::output_of("pdftotext " + file + " -");
  EXPECT_EQ(fonts.find("DejaVu"), std::string::npos) << fonts;
  for (const std::string run : {"Baseline phase", "Intervention", "Sessions", "Phase change"}) {
    EXPECT_NE(text.find(run), std::string::npos) << text;
  }
}

TEST(FigureExportTest, PdfPageRendersLikeThePng) {
  testing::TempDir dir;
  const Bytes pdf = ok(render_figure(a4_svg(), "pdf", 595.5, 842, std::nullopt));
  write_file(dir / "figure.pdf", pdf);
  ASSERT_EQ(std::system(("pdftoppm -r 150 -png -singlefile " + (dir / "figure.pdf").string() + " " +
                         (dir / "page").string())
                            .c_str()),
            0);
  const Png page = read_png(read_file(dir / "page.png"));
  const Png ours = read_png(ok(render_figure(a4_svg(), "png", 595.5, 842, 150)));
  // 842 pt at 150 dpi is 1754.17 px: pdftoppm rounds up, the export to nearest.
  ASSERT_EQ(page.width, ours.width);
  ASSERT_EQ(page.height, ours.height + 1);
  std::size_t close = 0;
  const std::size_t count = std::size_t{ours.width} * ours.height;
  for (std::uint32_t y = 0; y < ours.height; ++y) {
    for (std::uint32_t x = 0; x < ours.width; ++x) {
      bool near = true;
      for (int c = 0; c < 4; ++c) near = near && std::abs(int{page.at(x, y)[c]} - int{ours.at(x, y)[c]}) <= 48;
      close += near ? 1 : 0;
    }
  }
  EXPECT_GE(static_cast<double>(close) / static_cast<double>(count), 0.99);
}

// The drawing child gives the file the figure module gave when the program loaded it itself: the
// same bytes for a figure with text in the three faces and a drop shadow, as PNG and as PDF.
TEST(FigureExportTest, TheDrawingChildGivesTheBytesOfTheModuleInThisProcess) {
  const auto face_paths = figure_face_paths();
  ASSERT_TRUE(face_paths.has_value()) << face_paths.error();
  auto loaded = modules::load_module(
      {"the figure export module", kFigureRendererModuleName, kFigureRendererEntrySymbol, kFigureRendererModuleBuild});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto* module = static_cast<const FigureRendererEntry*>(*loaded);
  const std::string svg = svg_of("595.5pt", "842pt",
                                 "<filter id=\"shadow\"><feDropShadow dx=\"3\" dy=\"3\" stdDeviation=\"2\"/></filter>"
                                 "<g filter=\"url(#shadow)\">" + sample_body() + "</g>");
  // The child is handed the figure as rewritten for drawing.
  const auto drawable = read_figure_for_drawing(svg).drawn;
  ASSERT_TRUE(drawable.has_value());
  const FigureRenderJob job{*drawable, 595.5, 842, *face_paths};

  const Bytes png = ok(render_figure(svg, "png", 595.5, 842, 150));
  const Png drawn = read_png(png);
  const auto in_process = module->render_png(job, drawn.width, drawn.height, kFigureTileSide);
  ASSERT_TRUE(in_process.has_value()) << in_process.error().text;
  EXPECT_TRUE(*in_process == png);

  const auto pdf_in_process = module->render_pdf(job);
  ASSERT_TRUE(pdf_in_process.has_value()) << pdf_in_process.error().text;
  EXPECT_EQ(without_date(ok(render_figure(svg, "pdf", 595.5, 842, std::nullopt))), without_date(*pdf_in_process));
}

TEST(FigureExportTest, ConcurrentExportsGiveTheSequentialBytes) {
  const std::string svg = a4_svg();
  const Bytes png = ok(render_figure(svg, "png", 595.5, 842, 100));
  const std::string pdf = without_date(ok(render_figure(svg, "pdf", 595.5, 842, std::nullopt)));
  std::vector<std::expected<Bytes, std::string>> results(4, std::unexpected(std::string("not run")));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < 4; ++i) {
    runs.emplace_back([&svg, &results, i] {
      results[i] = render_figure(svg, i % 2 == 0 ? "png" : "pdf", 595.5, 842, 100);
    });
  }
  for (std::thread& run : runs) run.join();
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes bytes = ok(std::move(results[i]));
    if (i % 2 == 0) {
      EXPECT_TRUE(bytes == png) << i;
    } else {
      EXPECT_EQ(without_date(bytes), pdf) << i;
    }
  }
}

// A PNG of side x side pixels, 1 bit of grey each, all black: small however large it is.
Bytes black_png(std::uint32_t side) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const Bytes row((side + 7) / 8, 0);
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string image_page(const Bytes& png) {
  return svg_of("200", "200", "<image href=\"data:image/png;base64," + base64::encode(png) +
                                  "\" width=\"200\" height=\"200\"/>");
}

TEST(FigureExportTest, AnEmbeddedImageThatCannotBeDrawnFailsTheExport) {
  const Bytes huge = black_png(32000);
  const Bytes small = black_png(20);
  const Bytes damaged(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(small.size() / 2));
  const std::string refused_png =
      "requested PNG export is 200x200px and holds an embedded image that cannot be drawn (too large, damaged or of a "
      "type that cannot be read); nothing was written";
  const std::string refused_pdf =
      "requested PDF export is 200x200pt and holds an embedded image that cannot be drawn (too large, damaged or of a "
      "type that cannot be read); nothing was written";
  for (const Bytes* image : {&huge, &damaged}) {
    const auto png = render_figure(image_page(*image), "png", 200, 200, 72);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error(), refused_png);
    const auto pdf = render_figure(image_page(*image), "pdf", 200, 200, std::nullopt);
    ASSERT_FALSE(pdf.has_value());
    EXPECT_EQ(pdf.error(), refused_pdf);
  }
  // The same page with an image that loads is drawn: black where the image lies.
  const Png drawn = read_png(ok(render_figure(image_page(small), "png", 200, 200, 72)));
  EXPECT_EQ(std::vector<int>(drawn.at(100, 100), drawn.at(100, 100) + 4), (std::vector<int>{0, 0, 0, 255}));
}

// Forty nested groups, each blurred and holding a translucent square over the whole page before
// the next: every group's layer is a surface of the canvas's size that is painted at once, so the
// drawing's resident memory grows fast with the page.
std::string nested_blurs(int side) {
  const std::string s = std::to_string(side);
  std::string body = "<filter id=\"b\"><feGaussianBlur stdDeviation=\"3\"/></filter>";
  for (int i = 0; i < 40; ++i) {
    body += "<g filter=\"url(#b)\"><rect width=\"" + s + "\" height=\"" + s + "\" fill=\"red\" fill-opacity=\"0.5\"/>";
  }
  for (int i = 0; i < 40; ++i) body += "</g>";
  return svg_of(s + "pt", s + "pt", body);
}

// The drawing child's own use bounds it: its resident memory, sampled while it draws, stops it
// near the bound (its peak read back), its processor time and its wall time stop it at their
// limits, and a crash ends it; each is refused with a text that says nothing was written.
TEST(FigureExportTest, AChildPastItsBoundsOrCrashingRefusesWithNothingWritten) {
  const std::string fixtures = PALISOR_FIGURE_DRAWING_FIXTURES;
  struct Case {
    std::string what, svg;
    int side;
    FigureChildLimits limits;
    std::string format;
    std::string error;
  };
  FigureChildLimits crashes, spins, waits;
  crashes.program = fixtures + "/crashes.sh";
  spins.program = fixtures + "/spins.sh";
  spins.cpu_seconds = 1;
  // The gate it waits for is never made: it ends at the wall-time limit.
  waits.program = fixtures + "/waits_for_gate.sh";
  waits.wall_time = std::chrono::seconds(1);
  const std::vector<Case> cases = {
      {"over its memory", nested_blurs(1200), 1200, {}, "png",
       "requested PNG export is 5000x5000px and needs more than the 768 MiB of memory that drawing a figure may take; "
       "nothing was written; reduce dpi or figure size"},
      {"crashing", nested_blurs(500), 500, crashes, "pdf",
       "requested PDF export is 500x500pt and its drawing ended unexpectedly (signal 11, Segmentation fault); nothing "
       "was written"},
      {"over its processor time", nested_blurs(500), 500, spins, "png",
       "requested PNG export is 2083x2083px and takes longer than drawing a figure may (1 s of processor time, 120 s in "
       "all); nothing was written; reduce dpi or figure size"},
      {"over its wall time", nested_blurs(500), 500, waits, "pdf",
       "requested PDF export is 500x500pt and takes longer than drawing a figure may (60 s of processor time, 1 s in "
       "all); nothing was written; reduce the figure size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FigureChildUsage usage;
    FigureRenderOptions options;
    options.child = c.limits;
    options.usage = &usage;
    const auto result = render_figure(c.svg, c.format, c.side, c.side, 300, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    if (c.limits.program.empty()) {
      // Stopped by the sampled bound, not by the address-space backstop, and near it.
      EXPECT_TRUE(usage.stopped_at_resident_limit);
      EXPECT_GT(usage.peak_resident_bytes, kFigureChildResidentLimit);
      EXPECT_LT(usage.peak_resident_bytes, kFigureChildResidentLimit + (std::uint64_t{256} << 20));
    } else {
      EXPECT_FALSE(usage.stopped_at_resident_limit);
      EXPECT_LT(usage.peak_resident_bytes, kFigureChildResidentLimit);
    }
  }
  // Within the bounds the same figure is drawn.
  EXPECT_TRUE(render_figure(nested_blurs(300), "png", 300, 300, 72).has_value());
}

// Groups of an opacity each, nested `depth` deep around a green square over the page: each group
// is a layer of the page's size that is reserved at once and barely touched.
std::string nested_opacity_body(int side, int depth) {
  const std::string s = std::to_string(side);
  std::string body;
  for (int i = 0; i < depth; ++i) body += "<g opacity=\"0.99\">";
  body += "<rect width=\"" + s + "\" height=\"" + s + "\" fill=\"green\"/>";
  for (int i = 0; i < depth; ++i) body += "</g>";
  return body;
}

std::string nested_opacity(int side, int depth) {
  const std::string s = std::to_string(side);
  return svg_of(s + "pt", s + "pt", nested_opacity_body(side, depth));
}

// The same groups drawn by an feImage: librsvg draws them into a surface of their own for the
// primitive and, when their layers cannot be had, leaves the primitive out without an error.
std::string feimage_of_nested_opacity(int side, int depth) {
  const std::string s = std::to_string(side);
  return svg_of(s + "pt", s + "pt",
                "<defs><g id=\"r\">" + nested_opacity_body(side, depth) +
                    "</g><filter id=\"f\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"><feImage href=\"#r\"/></filter></defs>"
                    "<rect width=\"" + s + "\" height=\"" + s + "\" filter=\"url(#f)\"/>");
}

// `<use>` elements referring to `<use>` elements, ten to a level, six levels: a million instances
// from 61 elements.
std::string use_bomb() {
  std::string body = "<defs><rect id=\"u0\" width=\"1\" height=\"1\"/>";
  for (int level = 1; level <= 6; ++level) {
    body += "<g id=\"u" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) body += "<use href=\"#u" + std::to_string(level - 1) + "\"/>";
    body += "</g>";
  }
  body += "</defs><use href=\"#u6\"/>";
  return svg_of("100pt", "100pt", body);
}

// A drawing in which memory ran out is refused, never answered as drawn, in words that name what
// stopped it: the address space the child may reserve, however little of it was resident; and
// where librsvg says why it cannot draw, its reason is passed on.
TEST(FigureExportTest, ADrawingThatCannotHaveItsMemoryIsRefusedForWhatStoppedIt) {
  struct Case {
    std::string what, svg;
    int side;
    std::string format;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an feImage librsvg leaves out", feimage_of_nested_opacity(1200, 40), 1200, "png",
       "requested PNG export is 5000x5000px and needs more than the 3072 MiB of address space that drawing a figure "
       "may reserve; nothing was written; reduce dpi or figure size"},
      {"layers librsvg cannot make", nested_opacity(1200, 40), 1200, "png",
       "requested PNG export is 5000x5000px and needs more than the 3072 MiB of address space that drawing a figure "
       "may reserve; nothing was written; reduce dpi or figure size"},
      {"librsvg's own limit", use_bomb(), 100, "pdf",
       "The SVG cannot be drawn: exceeded more than 500000 referenced elements."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FigureChildUsage usage;
    FigureRenderOptions options;
    options.usage = &usage;
    const auto result = render_figure(c.svg, c.format, c.side, c.side, 300, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(usage.stopped_at_resident_limit);
  }
  // Where its memory can be had, the feImage is drawn: green in the middle, not the white page.
  const Png drawn = read_png(ok(render_figure(feimage_of_nested_opacity(100, 40), "png", 100, 100, 72)));
  EXPECT_EQ(std::vector<int>(drawn.at(50, 50), drawn.at(50, 50) + 4), (std::vector<int>{72, 160, 72, 255}));
}

// Where librsvg says why it cannot draw, its reason is passed on: in its GError, and in its log,
// where alone it says a filter primitive returned an error (it draws on without that primitive).
TEST(FigureExportTest, WhatLibrsvgSaysFailedIsPassedOnNeverAnsweredAsDrawn) {
  // A clip path whose transform cannot be inverted: librsvg stops the drawing with its reason.
  const std::string clipped = svg_of("100pt", "100pt",
                                     "<clipPath id=\"c\" transform=\"matrix(0 0 0 0 0 0)\"><rect width=\"50\" "
                                     "height=\"50\"/></clipPath><rect width=\"100\" height=\"100\" fill=\"green\" "
                                     "clip-path=\"url(#c)\"/>");
  for (const char* format : {"png", "pdf"}) {
    SCOPED_TRACE(format);
    const auto result = render_figure(clipped, format, 100, 100, 72);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The SVG cannot be drawn: rendering error: InvalidMatrix.");
  }

  // An feImage of a blurred element on a 600 pt page: from 3000 px librsvg cannot make its
  // surface and leaves the page white, saying so only in its log. Refused in words that name the
  // primitive (or for memory), or drawn: green in the middle, never the white page. A lighting
  // primitive without its light and ids of 2 KiB on both hide nothing of that line.
  const std::string long_id(2048, 'i');
  const auto blurred = [](const std::string& feimage_id, const std::string& more) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600pt\" height=\"600pt\">\n"
           "<defs><filter id=\"b\"><feGaussianBlur stdDeviation=\"20\"/></filter>\n"
           "<rect id=\"r\" x=\"100\" y=\"100\" width=\"400\" height=\"400\" fill=\"green\" filter=\"url(#b)\"/>\n"
           "<filter id=\"f\" x=\"0\" y=\"0\" width=\"1\" height=\"1\">\n<feImage id=\"" +
           feimage_id + "\" href=\"#r\"/></filter></defs>\n<rect width=\"600\" height=\"600\" filter=\"url(#f)\"/>" +
           more + "</svg>";
  };
  const std::string unlit_with_long_id = "<filter id=\"u\"><feDiffuseLighting id=\"" + long_id +
                                         "\"/></filter><rect width=\"5\" height=\"5\" filter=\"url(#u)\"/>";
  const std::string failed_feimage =
      "the feImage on line 5 could not be drawn at {0} × {0} px: Rendering error: rendering error: InvalidSize; "
      "nothing was written; reduce dpi or figure size";
  for (const std::uint32_t side : {2500u, 3000u, 5000u}) {
    SCOPED_TRACE(side);
    const auto result = render_figure(blurred("i", ""), "png", 600, 600, side * 72 / 600);
    if (side == 5000) {
      // No allocation fails there: only the log says what was not drawn.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), fmt::format(fmt::runtime(failed_feimage), side));
    } else if (result) {
      const Png page = read_png(*result);
      ASSERT_EQ(page.width, side);
      EXPECT_EQ(std::vector<int>(page.at(side / 2, side / 2), page.at(side / 2, side / 2) + 4),
                (std::vector<int>{0, 128, 0, 255}));
    } else if (result.error().find("needs more than the") == std::string::npos) {
      EXPECT_EQ(result.error(), fmt::format(fmt::runtime(failed_feimage), side));
    }
  }
  const auto long_ids = render_figure(blurred(long_id, unlit_with_long_id), "png", 600, 600, 600);
  ASSERT_FALSE(long_ids.has_value());
  EXPECT_EQ(long_ids.error(), fmt::format(fmt::runtime(failed_feimage), 5000));
}

// A filter primitive whose own attributes are in error, the same at any size, of each kind
// librsvg 2.54.7 names, is drawn as librsvg draws it (the element unfiltered, or the primitive's
// result left out), pixel for pixel as rsvg-convert draws the same figure, and named in a warning
// with librsvg's reason; its PDF is drawn too.
TEST(FigureExportTest, APrimitiveInErrorWhateverTheSizeIsDrawnAsLibrsvgDrawsItWithAWarning) {
  const std::string long_id(2048, 'l');
  struct Case {
    const char* what;
    std::string content;  // drawn filtered over a blue square, beside a green one
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"an `in` naming no result", "<filter id=\"f\">\n<feOffset in=\"nothing\" dx=\"2\"/></filter>",
       "the feOffset on line 2 is in error whatever the size, and is drawn as librsvg draws it: invalid value of the "
       "`in` attribute"},
      {"a lighting primitive without its light",
       "<filter id=\"f\"><feDiffuseLighting id=\"" + long_id + "\"/></filter>",
       "the feDiffuseLighting with id \"" + long_id.substr(0, 64) +
           "…\" on line 1 is in error whatever the size, and is drawn as librsvg draws it: invalid light source "
           "count"},
      {"a transfer function of an unknown type",
       "<filter id=\"f\"><feComponentTransfer id=\"t\"><feFuncR type=\"unknown\"/></feComponentTransfer></filter>",
       "the feComponentTransfer with id \"t\" on line 1 is in error whatever the size, and is drawn as librsvg draws "
       "it: child node was in error"},
      {"a convolution's target outside its order",
       "<filter id=\"f\"><feConvolveMatrix order=\"3\" targetX=\"3\" kernelMatrix=\"0 0 0 0 1 0 0 0 0\"/></filter>",
       "the feConvolveMatrix on line 1 is in error whatever the size, and is drawn as librsvg draws it: invalid "
       "parameter value: targetX must be less than orderX"},
      {"an feImage with nothing to draw", "<filter id=\"f\"><feImage/></filter>",
       "the feImage on line 1 is in error whatever the size, and is drawn as librsvg draws it: invalid value of the "
       "`in` attribute"},
      {"a primitive librsvg leaves out", "<filter id=\"f\"><feGaussianBlur stdDeviation=\"-1\"/></filter>",
       "the feGaussianBlur on line 1 is in error whatever the size, and is drawn as librsvg draws it: it is in error "
       "(an attribute librsvg cannot read)"},
      {"lighting outside the canvas",
       "<filter id=\"f\" x=\"-2\" width=\"5\"><feSpecularLighting><feDistantLight/></feSpecularLighting></filter>",
       "the feSpecularLighting on line 1 is in error whatever the size, and is drawn as librsvg draws it: lighting "
       "filter input surface is too small (less than 2×2 pixels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string figure =
        svg_of("120", "90",
               c.content + "<rect x=\"10\" y=\"10\" width=\"40\" height=\"40\" fill=\"blue\" filter=\"url(#f)\"/>"
                           "<rect x=\"70\" y=\"10\" width=\"40\" height=\"40\" fill=\"green\"/>" +
                   (c.content.find("feSpecularLighting") != std::string::npos
                        ? "<rect x=\"-500\" width=\"40\" height=\"40\" filter=\"url(#f)\"/>"
                        : ""));
    testing::ScopedCapture capture;
    const auto png = render_figure(figure, "png", 120, 90, 72);
    ASSERT_TRUE(png.has_value()) << png.error();
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(figure, 120, 90);
    ASSERT_FALSE(theirs.rgba.empty()) << "rsvg-convert did not draw it";
    EXPECT_EQ(testing::figure_difference(testing::figure_pixels(*png), theirs).largest, 0);
    const std::vector<std::string> warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::export");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[figure export] " + c.warning);
    EXPECT_TRUE(render_figure(figure, "pdf", 120, 90, std::nullopt).has_value());
  }

  // A primitive in error that the figure's own text does not hold is one the program wrote (the
  // primitives of a drop shadow) or one in a document the figure embeds: refused, never drawn as
  // the program's writing happens to be drawn.
  const std::string embedded = base64::encode(std::string_view(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50\" height=\"50\"><filter id=\"e\">"
      "<feGaussianBlur stdDeviation=\"-1\"/></filter><rect width=\"50\" height=\"50\" fill=\"green\" "
      "filter=\"url(#e)\"/></svg>"));
  const auto inside = render_figure(
      svg_of("100pt", "100pt",
             "<image x=\"20\" y=\"20\" width=\"50\" height=\"50\" href=\"data:image/svg+xml;base64," + embedded +
                 "\"/>"),
      "png", 100, 100, 72);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error(),
            "an feGaussianBlur the figure is drawn with cannot be drawn: it is in error (an attribute librsvg cannot "
            "read); nothing was written");
}

// The filters of the resvg test suite whose primitives are in error (tests/fixtures/resvg_filters)
// are drawn as rsvg-convert draws them.
TEST(FigureExportTest, TheSuitesFiltersInErrorAreDrawnAsRsvgConvertDrawsThem) {
  std::size_t figures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PALISOR_RESVG_FILTER_FIGURES)) {
    if (entry.path().extension() != ".svg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++figures;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string figure{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto png = render_figure(figure, "png", 200, 200, 72);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(testing::figure_difference(testing::figure_pixels(*png), testing::rsvg_convert_pixels(figure, 200, 200))
                  .largest,
              0);
  }
  EXPECT_EQ(figures, 17u);
}

// A primitive named by librsvg's log is placed by the figure's own text: its line where the
// figure holds one of that name (and of the id the log gives), in words where it holds several or
// none.
TEST(FigureExportTest, AFailedPrimitiveIsPlacedByTheFiguresOwnText) {
  const std::string body =
      "<filter id=\"f\">\n<feImage href=\"#a\"/>\n<feImage id=\"b&#9;c\" href=\"#b\"/>\n<feFlood/></filter>";
  const std::string figure = svg_of("10", "10", body);
  EXPECT_EQ(filter_primitive_subject(figure, "feFlood"), "the feFlood on line 4");
  EXPECT_EQ(filter_primitive_subject(figure, "feImage"), "one of the figure's 2 feImage elements");
  EXPECT_EQ(filter_primitive_subject(figure, "feImage", "b\tc"), "the feImage with id \"b\\tc\" on line 3");
  EXPECT_EQ(filter_primitive_subject(figure, "feImage", "b", true), "the feImage with id \"b…\" on line 3");
  EXPECT_EQ(filter_primitive_subject(figure, "feImage", "b"), "an feImage with id \"b\" the figure is drawn with");
  EXPECT_EQ(filter_primitive_subject(figure, "feGaussianBlur"), "an feGaussianBlur the figure is drawn with");
  // An element of another namespace is not the primitive.
  EXPECT_EQ(filter_primitive_subject(svg_of("10", "10", "<x:feFlood xmlns:x=\"urn:x\"/>\n<feFlood/>"), "feFlood"),
            "the feFlood on line 2");
}

// The drawing children of this process that wait for their figure: the one kept ready.
std::vector<long> waiting_drawing_children() {
  std::vector<long> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (parent == ::getpid() && state != 'Z' && !error && exe.filename() == "palisor-figure-render") {
      found.push_back(std::stol(name));
    }
  }
  return found;
}

// A zombie counts as gone: it runs no more.
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// After each drawing the next drawing child is started, its module loaded before a figure comes;
// each draws one figure, under that drawing's own bounds, and ends. One started with other bounds
// is not used.
TEST(FigureExportTest, EachDrawingTakesAFreshChildStartedBeforeItUnderItsOwnBounds) {
  const std::string small = svg_of("10pt", "10pt", "<rect width=\"5\" height=\"5\" fill=\"green\"/>");
  ASSERT_TRUE(render_figure(small, "png", 10, 10, 72).has_value());
  const std::vector<long> first = waiting_drawing_children();
  ASSERT_EQ(first.size(), 1u);

  // The ready child draws the next figure and is stopped at that drawing's resident bound.
  FigureChildUsage usage;
  FigureRenderOptions options;
  options.usage = &usage;
  const auto refused = render_figure(nested_blurs(1200), "png", 1200, 1200, 300, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("needs more than the 768 MiB of memory"), std::string::npos) << refused.error();
  EXPECT_TRUE(usage.stopped_at_resident_limit);
  EXPECT_LT(usage.peak_resident_bytes, kFigureChildResidentLimit + (std::uint64_t{256} << 20));
  EXPECT_EQ(usage.child_id, first[0]);
  EXPECT_TRUE(process_gone(first[0]));
  const std::vector<long> second = waiting_drawing_children();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  // A drawing under other bounds starts its own child: the ready one is ended, not used, and the
  // figure is drawn within its own processor time.
  FigureRenderOptions other;
  other.child.cpu_seconds = 30;
  other.usage = &usage;
  ASSERT_TRUE(render_figure(small, "png", 10, 10, 72, other).has_value());
  EXPECT_NE(usage.child_id, second[0]);
  EXPECT_TRUE(process_gone(second[0]));
  EXPECT_LT(usage.cpu_time, std::chrono::seconds(30));
  const std::vector<long> third = waiting_drawing_children();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0], second[0]);
}

// The state letter of a process (R, S, T, Z, …); 0 when it is gone.
char process_state(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : 0;
}

// Waits, a bounded while, until `done` holds; answers whether it did.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A waiting child that cannot take its figure costs the figure nothing: stopped, or killed, it is
// killed and reaped when the figure comes and a fresh child draws the figure. Each drawing is
// bounded well under the usual 120 s, so a regression fails in seconds.
TEST(FigureExportTest, AStoppedOrKilledWaitingChildIsReplacedWhenItsFigureComes) {
  const std::string small = svg_of("200pt", "200pt", "<rect width=\"100\" height=\"100\" fill=\"green\"/>");
  FigureChildUsage usage;
  FigureRenderOptions bounded;
  bounded.child.wall_time = std::chrono::seconds(20);
  bounded.usage = &usage;
  for (const auto& [what, signal, state] : {std::tuple{"stopped", SIGSTOP, 'T'}, std::tuple{"killed", SIGKILL, 'Z'}}) {
    SCOPED_TRACE(what);
    const Bytes first = ok(render_figure(small, "png", 200, 200, 72));
    const std::vector<long> ready = waiting_drawing_children();
    ASSERT_EQ(ready.size(), 1u);
    const long pid = ready[0];
    // It closes its ready pipe once it has said it is ready.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}/fd/6", pid)); }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), signal), 0);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == state; }));
    EXPECT_EQ(ok(render_figure(small, "png", 200, 200, 72, bounded)), first);
    EXPECT_NE(usage.child_id, pid);
    EXPECT_EQ(process_state(pid), 0) << "the waiting child was left unreaped";
  }
}

// A waiting child that never says it is ready, or says so and does not read its figure, is
// replaced too, the figure going to a fresh child (a stand-in kept ready that fails so on its
// second start).
TEST(FigureExportTest, AWaitingChildThatIsNotReadyOrDoesNotReadItsFigureIsReplaced) {
  for (const char* second : {"silent", "unread"}) {
    SCOPED_TRACE(second);
    testing::TempDir folder;
    const std::string starts = (folder / "starts").string();
    ASSERT_EQ(::setenv("PALISOR_TEST_FIGURE_STARTS", starts.c_str(), 1), 0);
    ASSERT_EQ(::setenv("PALISOR_TEST_FIGURE_SECOND", second, 1), 0);
    FigureChildUsage usage;
    FigureRenderOptions options;
    options.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/cannot_take_when_second.sh";
    options.child.keep_ready = true;
    options.child.wall_time = std::chrono::seconds(20);
    options.usage = &usage;
    const std::string figure = svg_of("10", "10", "");
    const Bytes drawn_first = ok(render_figure(figure, "pdf", 10, 10, std::nullopt, options));
    const Bytes drawn_next = ok(render_figure(figure, "pdf", 10, 10, std::nullopt, options));
    std::vector<long> started;
    std::ifstream in(starts);
    for (long pid = 0; in >> pid;) started.push_back(pid);
    ASSERT_GE(started.size(), 3u);
    EXPECT_EQ(std::string(drawn_first.begin(), drawn_first.end()), std::to_string(started[0]));
    EXPECT_EQ(std::string(drawn_next.begin(), drawn_next.end()), std::to_string(started[2]));
    EXPECT_EQ(usage.child_id, started[2]);
    EXPECT_EQ(process_state(started[1]), 0) << "the waiting child was left unreaped";
    // The drawing program's own next drawing ends the stand-in kept ready.
    ASSERT_TRUE(render_figure(figure, "pdf", 10, 10, std::nullopt).has_value());
  }
  ::unsetenv("PALISOR_TEST_FIGURE_STARTS");
  ::unsetenv("PALISOR_TEST_FIGURE_SECOND");
}

// The child kept ready dies with the program, also with one that is killed.
TEST(FigureExportTest, TheReadyDrawingChildEndsWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a program of its own, which finds the file's name in
  // its environment.
  if (std::getenv("PALISOR_READY_CHILD_FILE") == nullptr) {
    const std::string made = (std::filesystem::temp_directory_path() /
                              ("palisor-ready-child-" + std::to_string(::getpid())))
                                 .string();
    ASSERT_EQ(::setenv("PALISOR_READY_CHILD_FILE", made.c_str(), 1), 0);
  }
  const std::string file = std::getenv("PALISOR_READY_CHILD_FILE");
  EXPECT_EXIT(
      {
        const std::string small = svg_of("10pt", "10pt", "<rect width=\"5\" height=\"5\"/>");
        if (!render_figure(small, "pdf", 10, 10, std::nullopt)) std::_Exit(2);
        const std::vector<long> ready = waiting_drawing_children();
        if (ready.size() != 1) std::_Exit(3);
        std::ofstream(file + ".tmp") << ready[0];
        std::filesystem::rename(file + ".tmp", file);
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  long pid = 0;
  ASSERT_TRUE(std::ifstream(file) >> pid) << "no drawing child was kept ready";
  std::filesystem::remove(file);
  ::unsetenv("PALISOR_READY_CHILD_FILE");
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(pid)) << "the ready drawing child outlived the killed program";
  if (!process_gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The kernel ends the drawing child first when memory runs short, and leaves the program's own
// place in that choice as it was.
TEST(FigureExportTest, TheDrawingChildAloneIsTheKernelsFirstChoiceUnderMemoryPressure) {
  auto own_adjustment = [] {
    std::ifstream in("/proc/self/oom_score_adj");
    std::string text;
    in >> text;
    return text;
  };
  const std::string before = own_adjustment();
  ASSERT_NE(before, std::to_string(kFigureChildOomScoreAdj));
  FigureRenderOptions options;
  options.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/tells_oom_score.sh";
  const Bytes told = ok(render_figure(svg_of("10", "10", ""), "pdf", 10, 10, std::nullopt, options));
  EXPECT_EQ(std::string(told.begin(), told.end()), std::to_string(kFigureChildOomScoreAdj));
  EXPECT_EQ(own_adjustment(), before);
}

// Memory the export cannot have in the program is an error answer, never the program's end: the
// file of 80 MiB fits in the room left, its reply of three to four bytes a byte does not.
TEST(FigureExportTest, AnExportThatRunsOutOfTheProgramsMemoryIsAnswered) {
  FigureExportSetup setup;
  setup.render.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/hands_back_zeros.sh";
  testing::CommandHarness harness(figure_export_commands(setup));
  const shell::Json small = {{"svg", "16"}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}};
  // Drawn once with room, so the pool's thread and its allocator's arena are in place.
  const auto drawn = harness.call("export_figure", small);
  ASSERT_TRUE(drawn.ok);
  EXPECT_EQ(shell::Json::parse(drawn.written->joined()).get<Bytes>(), Bytes(16, 0));

  shell::CallAnswer refused;
  testing::with_address_space_left(std::uint64_t{320} << 20, [&] {
    refused = harness.call("export_figure",
                           {{"svg", std::to_string(80 << 20)}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}});
  });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kFigureOutOfMemoryText);
  // The program goes on: the next export is drawn.
  EXPECT_TRUE(harness.call("export_figure", small).ok);
}

TEST(FigureExportTest, CommandReadsItsArgumentsAndAnswersTheBytesAsNumbers) {
  testing::CommandHarness harness(figure_export_commands());
  const std::string svg = svg_of("4", "2", "<rect width=\"4\" height=\"2\" fill=\"#00ff00\"/>");
  const auto answer = harness.call("export_figure", {{"svg", svg}, {"format", "png"}, {"widthPt", 4}, {"heightPt", 2},
                                                     {"dpi", nullptr}});
  ASSERT_TRUE(answer.ok);
  const Bytes bytes = ok(render_figure(svg, "png", 4, 2, std::nullopt));
  ASSERT_TRUE(answer.written.has_value());
  const std::string text = answer.written->joined();
  EXPECT_TRUE(text.starts_with("[137,80,78,71,13,10,26,10,")) << text.substr(0, 40);
  EXPECT_EQ(shell::Json::parse(text).get<Bytes>(), bytes);
  EXPECT_EQ(read_png(bytes).width, 17u);  // 4 pt at 300 dpi

  const auto refused = harness.call("export_figure", {{"svg", svg}, {"format", "PNG"}, {"widthPt", 4}, {"heightPt", 2}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "unsupported export format: PNG");
  for (const shell::Json& dpi : {shell::Json(-1), shell::Json(1.5), shell::Json(4294967296ull)}) {
    const auto bad = harness.call("export_figure",
                                  {{"svg", svg}, {"format", "png"}, {"widthPt", 4}, {"heightPt", 2}, {"dpi", dpi}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("dpi"), std::string::npos) << bad.value;
  }

  EXPECT_EQ(figure_bytes_json(Bytes{}).joined(), "[]");
  Bytes all(300000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(shell::Json::parse(figure_bytes_json(all).joined()).get<Bytes>(), all);
}

}  // namespace
}  // namespace palisor::exports
