// Figure export at its bounds, which the drawing child's own use sets: the time, the peak
// resident memory of the program above its resident set before the call, and the drawing child's
// peak against its resident bound, for filter bombs (a blurred page of 14,400 pt as PDF, a blurred
// PNG at the 100-megapixel ceiling) and forty nested blurred groups on a 1200 pt square at 300
// dpi, which the bound stops; large blurred PNG and PDF pages; a plain PNG at the ceiling; figures
// that other limits bound (forty nested translucent groups at the ceiling, a 16,000 x 16,000
// embedded PNG as PNG and as PDF, enlarged pattern tiles as a 400 pt PNG, a 32,000 x 32,000
// embedded PNG); every ordinary chart of the export tests on a 1200 pt square at 300 dpi (the
// largest child peak among them reported); and an A-B design with its labels and a drop shadow on
// its data paths, at 300 dpi as PNG and as PDF, also drawn the former way, by the figure module
// inside this process. Each export succeeds or is refused with a text that says nothing was
// written. The program's peak is sampled from its resident pages every millisecond while the
// export runs; the drawing child's is its largest resident set; their sum is reported against
// the 1 GiB bound.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "core/base64.hpp"
#include "export/figure_export.hpp"
#include "platform/modules/program_module.hpp"
#include "platform/shell/page_server.hpp"
#include "platform/sysinfo/memory.hpp"
#include "tests/support/figure_pages.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palisor {
namespace {

std::string page(double width, double height, const std::string& unit, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + unit + "\" height=\"" +
         std::to_string(height) + unit + "\">" + body + "</svg>";
}

// Two rectangles over the whole page, the second half transparent, under a blur whose region is
// the page: every surface of the filter is page-sized.
std::string blurred(double side, const std::string& unit) {
  const std::string s = std::to_string(side);
  return page(side, side, unit,
              "<filter id=\"f\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s +
                  "\"><feGaussianBlur stdDeviation=\"30\"/></filter><g filter=\"url(#f)\"><rect width=\"" + s +
                  "\" height=\"" + s + "\" fill=\"red\"/><rect x=\"7\" width=\"" + s + "\" height=\"" + s +
                  "\" fill=\"blue\" fill-opacity=\"0.5\"/></g>");
}

// An A-B design on a letter page in landscape: axes with ticks, twenty sessions in two phases,
// the phase change, phase and axis titles, a caption, and a drop shadow under the data paths.
std::string ab_design() {
  const double x0 = 90, y0 = 60, x1 = 750, y1 = 520;
  const int values[20] = {10, 8, 8, 10, 6, 9, 7, 6, 2, 1, 3, 4, 2, 4, 1, 2, 1, 2, 4, 3};
  auto x_of = [&](int i) { return x0 + 30 + i * (x1 - x0 - 60) / 19; };
  auto y_of = [&](double v) { return y1 - v * (y1 - y0) / 12; };
  auto n = [](double v) { return std::to_string(v); };
  const std::string font = "font-family=\"TeX Gyre Heros\" ";
  std::string body =
      "<filter id=\"shadow\" x=\"-20%\" y=\"-20%\" width=\"140%\" height=\"140%\"><feGaussianBlur in=\"SourceAlpha\" "
      "stdDeviation=\"2\"/><feOffset dx=\"1.5\" dy=\"1.5\" result=\"o\"/><feMerge><feMergeNode in=\"o\"/>"
      "<feMergeNode in=\"SourceGraphic\"/></feMerge></filter>";
  body += "<rect x=\"" + n(x0) + "\" y=\"" + n(y0) + "\" width=\"" + n(x1 - x0) + "\" height=\"" + n(y1 - y0) +
          "\" fill=\"#f4f7fb\"/><path d=\"M" + n(x0) + " " + n(y0) + " V" + n(y1) + " H" + n(x1) +
          "\" fill=\"none\" stroke=\"#222\" stroke-width=\"1.2\"/>";
  for (int t = 0; t <= 12; t += 2) {
    body += "<line x1=\"" + n(x0 - 4) + "\" y1=\"" + n(y_of(t)) + "\" x2=\"" + n(x0) + "\" y2=\"" + n(y_of(t)) +
            "\" stroke=\"#222\"/><text x=\"" + n(x0 - 8) + "\" y=\"" + n(y_of(t) + 4) + "\" " + font +
            "font-size=\"11\" text-anchor=\"end\">" + std::to_string(t) + "</text>";
  }
  for (int i = 0; i < 20; i += 2) {
    body += "<text x=\"" + n(x_of(i)) + "\" y=\"" + n(y1 + 16) + "\" " + font + "font-size=\"11\" text-anchor=\"middle\">" +
            std::to_string(i + 1) + "</text>";
  }
  const double cut = (x_of(7) + x_of(8)) / 2;
  body += "<line x1=\"" + n(cut) + "\" y1=\"" + n(y0) + "\" x2=\"" + n(cut) + "\" y2=\"" + n(y1) +
          "\" stroke=\"#555\" stroke-dasharray=\"6 4\" stroke-width=\"1.2\"/>";
  for (const auto& [from, to] : {std::pair{0, 8}, std::pair{8, 20}}) {
    std::string points;
    for (int i = from; i < to; ++i) points += n(x_of(i)) + "," + n(y_of(values[i])) + " ";
    body += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"2\" filter=\"url(#shadow)\"/>";
  }
  for (int i = 0; i < 20; ++i) {
    body += "<circle cx=\"" + n(x_of(i)) + "\" cy=\"" + n(y_of(values[i])) + "\" r=\"4\" fill=\"#1f4e9c\"/>";
  }
  body += "<text x=\"" + n((x0 + cut) / 2) + "\" y=\"" + n(y0 + 22) + "\" " + font +
          "font-size=\"16\" font-weight=\"bold\" text-anchor=\"middle\">Baseline (A)</text><text x=\"" +
          n((cut + x1) / 2) + "\" y=\"" + n(y0 + 22) + "\" " + font +
          "font-size=\"16\" font-weight=\"bold\" text-anchor=\"middle\">Intervention (B)</text><text x=\"" +
          n((x0 + x1) / 2) + "\" y=\"" + n(y1 + 40) + "\" " + font +
          "font-size=\"13\" text-anchor=\"middle\">Sessions</text><text transform=\"translate(40 " + n((y0 + y1) / 2) +
          ") rotate(-90)\" " + font + "font-size=\"13\" text-anchor=\"middle\">Hand-raising per session</text><text x=\"" +
          n(x0) + "\" y=\"36\" " + font + "font-size=\"12\" font-style=\"italic\">Student J., frequency of hand-raising</text>";
  return page(792, 612, "pt", body);
}

// A PNG of side x side pixels, 1 bit of grey each, all black: small however large it is.
std::string black_png_base64(std::uint32_t side) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::vector<std::uint8_t> row((side + 7) / 8, 0);
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return base64::encode(out);
}

std::string embedded_image_page(std::uint32_t side) {
  bench::phase("making the embedded image");
  return page(1000, 1000, "pt",
              "<image href=\"data:image/png;base64," + black_png_base64(side) + "\" width=\"1000\" height=\"1000\"/>");
}

// Forty nested groups at 0.9 opacity over one rectangle: every group is a surface of the canvas.
std::string nested_groups(double side) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "<g opacity=\"0.9\">";
  body += "<rect width=\"" + std::to_string(side) + "\" height=\"" + std::to_string(side) + "\" fill=\"red\"/>";
  for (int i = 0; i < 40; ++i) body += "</g>";
  return page(side, side, "", body);
}

// Pattern tiles enlarged 200 times: a tile of 2,000 pt a side for a page of 400 pt.
std::string enlarged_pattern() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400pt\" height=\"400pt\" viewBox=\"0 0 400 400\"><defs>"
         "<pattern id=\"p\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\" patternTransform=\"scale(200)\">"
         "<rect width=\"5\" height=\"5\" fill=\"#1f4e9c\"/><circle cx=\"7.5\" cy=\"7.5\" r=\"2\" fill=\"#c33\"/>"
         "</pattern></defs><rect width=\"400\" height=\"400\" fill=\"url(#p)\"/></svg>";
}

enum class Outcome { Drawn, Refused, Either };

// Runs the export once per iteration and reports the peak resident memory of the program above
// the figure before the first call, the drawing child's peak, their sum, and whether the export
// was refused.
void measure(benchmark::State& state, const std::string& svg, const char* format, double width_pt, double height_pt,
             std::optional<std::uint32_t> dpi, Outcome expected) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t idle = sysinfo::process_resident_bytes(pid).value_or(0);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> peak{idle};
  std::thread sampler([&] {
    while (!stop.load()) {
      const std::uint64_t now = sysinfo::process_resident_bytes(pid).value_or(0);
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::size_t size = 0;
  std::uint64_t child_peak = 0;
  double child_cpu = 0;
  bool refused = false;
  bool stopped = false;
  for (auto _ : state) {
    exports::FigureChildUsage usage;
    auto bytes = exports::render_figure(svg, format, width_pt, height_pt, dpi, exports::FigureRenderOptions{.tile_side = exports::kFigureTileSide, .child = {}, .usage = &usage});
    child_peak = std::max(child_peak, usage.peak_resident_bytes);
    stopped = stopped || usage.stopped_at_resident_limit;
    child_cpu += static_cast<double>(usage.cpu_time.count()) / 1e6;
    refused = !bytes.has_value();
    const bool unexpected = (expected == Outcome::Drawn && refused) || (expected == Outcome::Refused && !refused) ||
                            (refused && bytes.error().find("nothing was written") == std::string::npos);
    if (unexpected) {
      stop.store(true);
      sampler.join();
      throw std::runtime_error(bytes ? std::string("the export was not refused") : bytes.error());
    }
    if (refused) state.SetLabel(bytes.error().substr(0, 120));
    size = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  stop.store(true);
  sampler.join();
  const double parent = static_cast<double>(peak.load() - idle) / 1e6;
  const double child = static_cast<double>(child_peak) / 1e6;
  state.counters["peak_MB_above_idle"] = parent;
  state.counters["child_peak_MB"] = child;
  state.counters["child_bound_MB"] = static_cast<double>(exports::kFigureChildResidentLimit) / 1e6;
  state.counters["child_peak_of_bound"] = static_cast<double>(child_peak) /
                                          static_cast<double>(exports::kFigureChildResidentLimit);
  state.counters["stopped_at_bound"] = stopped ? 1 : 0;
  state.counters["total_MB_above_idle"] = parent + child;
  state.counters["within_1GiB"] = (parent + child) * 1e6 <= 1073741824.0 ? 1 : 0;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["child_cpu_s_per_export"] = child_cpu / static_cast<double>(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(size);
}

void measure(benchmark::State& state, const std::string& svg, const char* format, double width_pt, double height_pt,
             std::optional<std::uint32_t> dpi, bool refused) {
  measure(state, svg, format, width_pt, height_pt, dpi, refused ? Outcome::Refused : Outcome::Drawn);
}

void BM_PdfFilterBomb(benchmark::State& state) {
  bench::phase("drawing a blurred PDF of 14,400 pt");
  measure(state, blurred(14400, "pt"), "pdf", 14400, 14400, std::nullopt, Outcome::Either);
}
BENCHMARK(BM_PdfFilterBomb)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_PngFilterBombAtTheCeiling(benchmark::State& state) {
  bench::phase("drawing a blurred PNG at the ceiling");
  measure(state, blurred(2400, "pt"), "png", 2400, 2400, 300, Outcome::Either);
}
BENCHMARK(BM_PngFilterBombAtTheCeiling)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

// Forty nested blurred groups, each painting a translucent square over the page before the next:
// the child's resident set grows by a page at each, and the bound stops it.
void BM_NestedBlursStoppedAtTheBound(benchmark::State& state) {
  bench::phase("drawing forty nested blurred groups at 1200 pt");
  std::string body = "<filter id=\"b\"><feGaussianBlur stdDeviation=\"3\"/></filter>";
  for (int i = 0; i < 40; ++i) {
    body += "<g filter=\"url(#b)\"><rect width=\"1200\" height=\"1200\" fill=\"red\" fill-opacity=\"0.5\"/>";
  }
  for (int i = 0; i < 40; ++i) body += "</g>";
  measure(state, page(1200, 1200, "pt", body), "png", 1200, 1200, 300, true);
}
BENCHMARK(BM_NestedBlursStoppedAtTheBound)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

// 3162 px a side with a page-sized blur.
void BM_PngLargestBlurredFigure(benchmark::State& state) {
  bench::phase("drawing a large blurred PNG");
  measure(state, blurred(3162, ""), "png", 3162, 3162, 72, Outcome::Either);
}
BENCHMARK(BM_PngLargestBlurredFigure)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

// 2222 pt a side with a page-sized blur.
void BM_PdfLargestBlurredFigure(benchmark::State& state) {
  bench::phase("drawing a large blurred PDF");
  measure(state, blurred(2222, "pt"), "pdf", 2222, 2222, std::nullopt, Outcome::Either);
}
BENCHMARK(BM_PdfLargestBlurredFigure)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

void BM_PngPlainAtTheCeiling(benchmark::State& state) {
  bench::phase("drawing a plain PNG at the ceiling");
  const std::string svg = page(10000, 10000, "",
                               "<rect width=\"10000\" height=\"10000\" fill=\"red\"/><rect x=\"7\" width=\"10000\" "
                               "height=\"10000\" fill=\"blue\" fill-opacity=\"0.5\"/>");
  measure(state, svg, "png", 10000, 10000, 72, false);
}
BENCHMARK(BM_PngPlainAtTheCeiling)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

void BM_AbDesignPngAt300Dpi(benchmark::State& state) {
  measure(state, ab_design(), "png", 792, 612, 300, false);
}
BENCHMARK(BM_AbDesignPngAt300Dpi)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));

// An ordinary chart of the export tests on a 1200 pt square.
std::string ordinary_chart(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (svg.empty()) throw std::runtime_error("the chart " + file.string() + " cannot be read");
  return testing::sized_for_page(std::move(svg), 1200, 1200);
}

// The ordinary tooltip chart of the export tests (a drop shadow on a box of 150 x 44 units) on a
// 1200 pt square at 300 dpi.
void BM_TooltipChartPngAt1200PtAnd300Dpi(benchmark::State& state) {
  measure(state, ordinary_chart(std::filesystem::path(PALISOR_ORDINARY_FIGURES) / "tooltip_drop_shadow.svg"), "png",
          1200, 1200, 300, false);
}
BENCHMARK(BM_TooltipChartPngAt1200PtAnd300Dpi)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

// Every ordinary chart of the export tests, and every figure that charting libraries made for them,
// on a 1200 pt square at 300 dpi, once each: the largest drawing child's peak among them against
// the bound, the chart named in the label.
void BM_LargestOrdinaryChartAt1200PtAnd300Dpi(benchmark::State& state) {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {PALISOR_ORDINARY_FIGURES, PALISOR_LIBRARY_FIGURES}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".svg") && !name.ends_with(".reference.svg")) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::uint64_t largest = 0;
  std::string largest_name;
  for (auto _ : state) {
    for (const auto& file : files) {
      bench::phase("drawing the ordinary chart " + file.stem().string());
      exports::FigureChildUsage usage;
      const auto bytes = exports::render_figure(ordinary_chart(file), "png", 1200, 1200, 300,
                                                exports::FigureRenderOptions{.tile_side = exports::kFigureTileSide,
                                                                             .child = {}, .usage = &usage});
      if (!bytes) throw std::runtime_error(file.stem().string() + ": " + bytes.error());
      if (usage.peak_resident_bytes > largest) {
        largest = usage.peak_resident_bytes;
        largest_name = file.stem().string();
      }
    }
  }
  state.SetLabel(largest_name);
  state.counters["charts"] = static_cast<double>(files.size());
  state.counters["child_peak_MB"] = static_cast<double>(largest) / 1e6;
  state.counters["child_bound_MB"] = static_cast<double>(exports::kFigureChildResidentLimit) / 1e6;
  state.counters["child_peak_of_bound"] =
      static_cast<double>(largest) / static_cast<double>(exports::kFigureChildResidentLimit);
}
BENCHMARK(BM_LargestOrdinaryChartAt1200PtAnd300Dpi)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_AbDesignPdf(benchmark::State& state) {
  measure(state, ab_design(), "pdf", 792, 612, std::nullopt, false);
}
BENCHMARK(BM_AbDesignPdf)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));

void BM_NestedTranslucentGroupsAtTheCeiling(benchmark::State& state) {
  bench::phase("drawing forty nested groups at the ceiling");
  measure(state, nested_groups(10000), "png", 10000, 10000, 72, Outcome::Either);
}
BENCHMARK(BM_NestedTranslucentGroupsAtTheCeiling)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_EmbeddedImage16000AsPng(benchmark::State& state) {
  measure(state, embedded_image_page(16000), "png", 1000, 1000, 72, Outcome::Either);
}
BENCHMARK(BM_EmbeddedImage16000AsPng)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_EmbeddedImage16000AsPdf(benchmark::State& state) {
  measure(state, embedded_image_page(16000), "pdf", 1000, 1000, std::nullopt, Outcome::Either);
}
BENCHMARK(BM_EmbeddedImage16000AsPdf)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_EnlargedPatternAs400PtPng(benchmark::State& state) {
  measure(state, enlarged_pattern(), "png", 400, 400, std::nullopt, Outcome::Either);
}
BENCHMARK(BM_EnlargedPatternAs400PtPng)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_EmbeddedImage32000(benchmark::State& state) {
  measure(state, embedded_image_page(32000), "png", 1000, 1000, 72, Outcome::Refused);
}
BENCHMARK(BM_EmbeddedImage32000)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

// The A-B design drawn the former way: the figure module loaded into this process and called
// directly, with the same faces, after the same checks; the child's drawing must take at most
// 1.2 times as long.

void BM_AbDesignPngAt300DpiInProcess(benchmark::State& state) {
  const auto paths = exports::figure_face_paths();
  if (!paths) throw std::runtime_error(paths.error());
  auto loaded = modules::load_module({"the figure export module", exports::kFigureRendererModuleName,
                                      exports::kFigureRendererEntrySymbol, exports::kFigureRendererModuleBuild});
  if (!loaded) throw std::runtime_error(loaded.error());
  const auto* renderer = static_cast<const exports::FigureRendererEntry*>(*loaded);
  const std::string svg = ab_design();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = renderer->render_png(exports::FigureRenderJob{svg, 792, 612, *paths}, 3300, 2550, exports::kFigureTileSide);
    if (!bytes) throw std::runtime_error(bytes.error().text);
    size = bytes->size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_AbDesignPngAt300DpiInProcess)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));

}  // namespace
}  // namespace palisor
