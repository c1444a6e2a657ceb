// Figure export at its bounds: the time and the peak resident memory above the program before
// the call of the two filter bombs (a blurred page of 14,400 pt as PDF, a blurred PNG at the
// 100-megapixel ceiling), which are refused before anything is parsed; of the largest blurred
// PNG and PDF still drawn; of a plain PNG at the ceiling; and of an A-B design with its labels and
// a drop shadow on its data paths, at 300 dpi as PNG and as PDF. The peak is sampled from the
// process's resident pages every millisecond while the export runs.
#include "bench/phase.hpp"
#include "export/figure_export.hpp"
#include "platform/sysinfo/memory.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

// Runs the export once per iteration and reports the peak resident memory above the figure
// before the first call, and whether the export was refused.
void measure(benchmark::State& state, const std::string& svg, const char* format, double width_pt, double height_pt,
             std::optional<std::uint32_t> dpi, bool refused) {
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
  for (auto _ : state) {
    auto bytes = exports::render_figure(svg, format, width_pt, height_pt, dpi);
    if (bytes.has_value() == refused) {
      stop.store(true);
      sampler.join();
      throw std::runtime_error(bytes ? std::string("the export was not refused") : bytes.error());
    }
    size = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  stop.store(true);
  sampler.join();
  state.counters["peak_MB_above_idle"] = static_cast<double>(peak.load() - idle) / 1e6;
  state.counters["file_bytes"] = static_cast<double>(size);
}

void BM_PdfFilterBomb(benchmark::State& state) {
  measure(state, blurred(14400, "pt"), "pdf", 14400, 14400, std::nullopt, true);
}
BENCHMARK(BM_PdfFilterBomb)->Unit(benchmark::kMillisecond);

void BM_PngFilterBombAtTheCeiling(benchmark::State& state) {
  measure(state, blurred(2400, "pt"), "png", 2400, 2400, 300, true);
}
BENCHMARK(BM_PngFilterBombAtTheCeiling)->Unit(benchmark::kMillisecond);

// 3162 px a side with a filter (ten surfaces) is the largest square under the ceiling.
void BM_PngLargestBlurredFigure(benchmark::State& state) {
  bench::phase("drawing the largest blurred PNG");
  measure(state, blurred(3162, ""), "png", 3162, 3162, 72, false);
}
BENCHMARK(BM_PngLargestBlurredFigure)->Unit(benchmark::kMillisecond)->Iterations(2);

// 2222 pt a side is 3333 px at 108 dpi, nine surfaces of which are the largest under the ceiling.
void BM_PdfLargestBlurredFigure(benchmark::State& state) {
  bench::phase("drawing the largest blurred PDF");
  measure(state, blurred(2222, "pt"), "pdf", 2222, 2222, std::nullopt, false);
}
BENCHMARK(BM_PdfLargestBlurredFigure)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PngPlainAtTheCeiling(benchmark::State& state) {
  bench::phase("drawing a plain PNG at the ceiling");
  const std::string svg = page(10000, 10000, "",
                               "<rect width=\"10000\" height=\"10000\" fill=\"red\"/><rect x=\"7\" width=\"10000\" "
                               "height=\"10000\" fill=\"blue\" fill-opacity=\"0.5\"/>");
  measure(state, svg, "png", 10000, 10000, 72, false);
}
BENCHMARK(BM_PngPlainAtTheCeiling)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AbDesignPngAt300Dpi(benchmark::State& state) {
  measure(state, ab_design(), "png", 792, 612, 300, false);
}
BENCHMARK(BM_AbDesignPngAt300Dpi)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AbDesignPdf(benchmark::State& state) {
  measure(state, ab_design(), "pdf", 792, 612, std::nullopt, false);
}
BENCHMARK(BM_AbDesignPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace palisor
