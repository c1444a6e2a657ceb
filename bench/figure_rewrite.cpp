// The rewrite of a figure before it is drawn (export/figure_rewrite), and what it saves:
// - BM_ScatterA3At300Dpi: a vega-lite-shaped scatter of 2,000 points, each a stroked path with
//   opacity="0.7", exported as a PNG on an A3 page at 300 dpi (4963 x 3508 px), against the same
//   drawing before the rewrite (each point drawn on a page-sized layer of its own: the points in
//   groups with the opacity, which librsvg draws just as it draws an element with opacity) and
//   against `rsvg-convert -d 300 -p 300 -b white` on the figure itself, in the same iteration (the
//   drawing child's processor-time limit raised to 900 s for both exports);
// - BM_RewriteScatter: the rewrite alone of the same figure;
// - BM_RewriteHostileShapes: the rewrite alone of figures shaped to cost it more than their size;
// - BM_LibraryFiguresA4: every figure of the export tests' library corpus as a PNG on an A4 page
//   at 300 dpi, against rsvg-convert on the same file: the median of the ratios, and how many
//   the program refused.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace palisor {
namespace {

constexpr double kA3Width = 1191;
constexpr double kA3Height = 842;

// vega-lite's scatter as it writes one: a frame, grid and axis lines, labels, and the points, each
// a circle path stroked in its series' colour with opacity="0.7", in a group with fill="none".
// `layered` puts each point's opacity on a group of its own instead.
std::string scatter(bool layered) {
  std::mt19937 random(5);
  const char* colours[] = {"#4c78a8", "#f58518", "#e45756", "#72b7b2", "#54a24b", "#eeca3b"};
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"marks\" width=\"{}pt\" height=\"{}pt\" "
      "viewBox=\"0 0 639 367\"><rect width=\"639\" height=\"367\" fill=\"white\"/><g fill=\"none\" "
      "stroke-miterlimit=\"10\" transform=\"translate(35,10)\"><path class=\"background\" "
      "d=\"M0.5,0.5h520v320h-520Z\" stroke=\"#ddd\"/>",
      kA3Width, kA3Height);
  for (int i = 0; i <= 8; ++i) {
    svg += fmt::format("<line transform=\"translate(0,{})\" x2=\"520\" stroke=\"#ddd\"/>", i * 40);
    svg += fmt::format("<text text-anchor=\"end\" transform=\"translate(-7,{})\" font-family=\"TeX Gyre Heros\" "
                       "font-size=\"10\" fill=\"#000\">{}</text>",
                       323 - i * 40, i);
  }
  for (int i = 0; i < 2000; ++i) {
    const double x = static_cast<double>(random() % 52000) / 100;
    const double y = static_cast<double>(random() % 32000) / 100;
    const std::string point = fmt::format(
        "<path role=\"graphics-symbol\" transform=\"translate({},{})\" "
        "d=\"M2.739,0A2.739,2.739,0,1,1,-2.739,0A2.739,2.739,0,1,1,2.739,0\" stroke=\"{}\" stroke-width=\"2\"{}/>",
        x, y, colours[i % 6], layered ? "" : " opacity=\"0.7\"");
    svg += layered ? "<g opacity=\"0.7\">" + point + "</g>" : point;
  }
  return svg + "</g></svg>";
}

std::filesystem::path scratch_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("palisor-bench-rewrite-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// rsvg-convert's time for the file as a 300 dpi PNG.
double rsvg_convert_seconds(const std::filesystem::path& svg) {
  const std::string command = "rsvg-convert -d 300 -p 300 -b white -f png -o " +
                              (scratch_folder() / "baseline.png").string() + " " + svg.string();
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("rsvg-convert failed on " + svg.string());
  return seconds_since(start);
}

// The drawing child may take as long as rsvg-convert does: a layer a point takes about a minute
// of processor time at A3, beyond the child's limit.
exports::FigureRenderOptions unhurried() {
  exports::FigureRenderOptions options;
  options.child.cpu_seconds = 900;
  options.child.wall_time = std::chrono::seconds(900);
  return options;
}

double export_seconds(const std::string& svg, double width_pt, double height_pt) {
  const auto start = std::chrono::steady_clock::now();
  auto bytes = exports::render_figure(svg, "png", width_pt, height_pt, 300, unhurried());
  const double seconds = seconds_since(start);
  if (!bytes) throw std::runtime_error(bytes.error());
  benchmark::DoNotOptimize(bytes->data());
  return seconds;
}

void BM_ScatterA3At300Dpi(benchmark::State& state) {
  bench::phase("building the 2,000-point scatter");
  const std::string figure = scatter(false);
  const std::string before = scatter(true);
  const std::filesystem::path file = scratch_folder() / "scatter.svg";
  std::ofstream(file, std::ios::binary) << figure;
  double ours = 0, layered = 0, theirs = 0;
  for (auto _ : state) {
    ours += export_seconds(figure, kA3Width, kA3Height);
    state.PauseTiming();
    layered += export_seconds(before, kA3Width, kA3Height);
    theirs += rsvg_convert_seconds(file);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["after_s"] = ours / n;
  state.counters["before_s"] = layered / n;
  state.counters["rsvg_convert_s"] = theirs / n;
  state.counters["speedup_vs_before"] = layered / ours;
  state.counters["ratio_to_rsvg_convert"] = ours / theirs;
}
BENCHMARK(BM_ScatterA3At300Dpi)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

void BM_RewriteScatter(benchmark::State& state) {
  const std::string figure = scatter(false);
  for (auto _ : state) {
    auto out = exports::read_figure_for_drawing(figure).drawn;
    if (!out) throw std::runtime_error(out.error().text);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(figure.size()));
  state.counters["figure_bytes"] = static_cast<double>(figure.size());
}
BENCHMARK(BM_RewriteScatter)->Unit(benchmark::kMillisecond);

// Shapes a figure may take to make the rewrite's cost grow faster than the figure, each of
// `state.range(0)` repeats on a line of its own; time per byte stays flat as the count grows:
// 0: var() in every element of a document whose offsets the reading loses (an attribute list's
//    default), each refused where it stands; 1: a sheet the reading cannot read, of runs of "-";
// 2: a selector of more compounds than the figure is deep, beside a drop shadow.
std::string hostile_figure(int shape, int count) {
  std::string svg;
  if (shape == 0) {
    svg = "<!DOCTYPE svg [<!ATTLIST g data-x CDATA \"d\">]>\n<svg xmlns=\"http://www.w3.org/2000/svg\">";
    for (int i = 0; i < count; ++i) svg += "\n<g fill=\"var(--a)\"/>";
  } else if (shape == 1) {
    svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><style>a{b{}} ";
    for (int i = 0; i < count; ++i) svg += "------------------------------";
    svg += "\n</style>";
  } else {
    svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><style>";
    for (int i = 0; i < count; ++i) svg += "g ";
    svg += "feFlood { flood-color: red }</style><filter id=\"f\"><feDropShadow/></filter>";
  }
  return svg + "<rect width=\"10\" height=\"10\" filter=\"url(#f)\"/></svg>";
}

void BM_RewriteHostileShapes(benchmark::State& state) {
  const std::string figure = hostile_figure(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(exports::read_figure_for_drawing(figure));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(figure.size()));
  state.counters["figure_bytes"] = static_cast<double>(figure.size());
}
BENCHMARK(BM_RewriteHostileShapes)
    ->ArgsProduct({{5000, 20000, 80000}, {0, 1, 2}})
    ->ArgNames({"count", "shape"})
    ->Unit(benchmark::kMillisecond);

// The figure on an A4 page in landscape, the size the library wrote replaced.
std::string on_a4(std::string svg) {
  const std::size_t root = svg.find("<svg");
  const std::size_t close = svg.find('>', root);
  std::string tag = svg.substr(root, close - root);
  for (const char* attribute : {" width=\"", " height=\""}) {
    if (const std::size_t at = tag.find(attribute); at != std::string::npos) {
      tag.erase(at, tag.find('"', at + std::string_view(attribute).size()) + 1 - at);
    }
  }
  tag.insert(4, " width=\"842pt\" height=\"595pt\"");
  return svg.replace(root, close - root, tag);
}

void BM_LibraryFiguresA4(benchmark::State& state) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(PALISOR_LIBRARY_FIGURES)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".svg") && !name.ends_with(".reference.svg")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  double median = 0, refused = 0;
  for (auto _ : state) {
    std::vector<double> ratios;
    refused = 0;
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      const std::string svg = on_a4({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
      const auto start = std::chrono::steady_clock::now();
      const auto bytes = exports::render_figure(svg, "png", 842, 595, 300);
      const double ours = seconds_since(start);
      state.PauseTiming();
      if (!bytes) {
        ++refused;
      } else {
        const std::filesystem::path copy = scratch_folder() / path.filename();
        std::ofstream(copy, std::ios::binary) << svg;
        ratios.push_back(ours / rsvg_convert_seconds(copy));
      }
      state.ResumeTiming();
    }
    std::sort(ratios.begin(), ratios.end());
    median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  }
  state.counters["figures"] = static_cast<double>(files.size());
  state.counters["refused"] = refused;
  state.counters["median_ratio_to_rsvg_convert"] = median;
}
BENCHMARK(BM_LibraryFiguresA4)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

}  // namespace
}  // namespace palisor
