// The count of a figure's raster work (read_figure_layers, then layer_work for an A3 page at 300
// dpi): on the largest of the ordinary charts in tests/export/ordinary_figures (inlined computed
// styles on every element), on the tooltip chart whose drop shadow is sized by its region, and on
// hostile shapes of growing length (elements that each draw through a filter, one declaration
// list of nested url( openings, a style sheet of comments and strings, 30 % of the figure's
// length each), whose time per byte stays flat when the reading is linear.
#include "export/figure_raster_work.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace palisor {
namespace {

std::string ordinary_figure(const std::string& name) {
  std::ifstream in(std::filesystem::path(PALISOR_ORDINARY_FIGURES) / (name + ".svg"), std::ios::binary);
  std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (svg.empty()) throw std::runtime_error("the ordinary figure " + name + " cannot be read");
  return svg.insert(svg.find("<svg ") + 5, "width=\"1191pt\" height=\"842pt\" ");
}

void count(benchmark::State& state, const std::string& svg) {
  for (auto _ : state) {
    const auto layers = exports::read_figure_layers(svg);
    benchmark::DoNotOptimize(exports::layer_work(layers, 4963, 3508));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(svg.size()));
  state.counters["bytes"] = static_cast<double>(svg.size());
}

void BM_CountComputedStylesChart(benchmark::State& state) { count(state, ordinary_figure("computed_styles")); }
BENCHMARK(BM_CountComputedStylesChart)->Unit(benchmark::kMicrosecond);

void BM_CountTooltipChart(benchmark::State& state) { count(state, ordinary_figure("tooltip_drop_shadow")); }
BENCHMARK(BM_CountTooltipChart)->Unit(benchmark::kMicrosecond);

// A hostile figure of about `bytes`: filtered elements, nested url( openings, a sheet of comments.
std::string hostile(std::size_t bytes) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800 500\" width=\"1191pt\" height=\"842pt\">"
      "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\" result=\"a\"/></filter>";
  while (svg.size() < bytes * 3 / 10) {
    svg += "<g transform=\"scale(1.01)\"><rect width=\"5\" height=\"5\" filter=\"url(#f) blur(1px)\"/></g>";
  }
  svg += "<rect width=\"5\" height=\"5\" style=\"filter: ";
  while (svg.size() < bytes * 6 / 10) svg += "url(url(";
  svg += "\"/><style>";
  while (svg.size() < bytes * 9 / 10) svg += "/*'*/'/*' url(/*) \"{\" ";
  return svg + "</style></svg>";
}

void BM_CountHostileShapes(benchmark::State& state) { count(state, hostile(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_CountHostileShapes)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palisor
