// Figure export of an A4 figure of 5,000 elements (bars, points, lines, paths and labels) to PNG
// at 300 dpi, against `rsvg-convert -d 300 -p 300 -b white` on the same SVG file (a program start,
// the same libraries, the system's font set); each PNG iteration times one baseline run too and
// reports the ratio. The PDF export and the writing of the answer's JSON byte array are measured
// apart.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "export/figure_export.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace palisor {
namespace {

// The fixed seed gives the same figure in each run of the program, so timings of separate runs
// compare the same drawing.
std::string a4_figure() {
  std::mt19937 random(11);
  // Gives a whole number from 20 to 19 + span as text: at(540) lies in 20 to 559 on the 595.5 wide
  // page, at(780) in 20 to 799 on the 842 high one.
  auto at = [&](int span) { return std::to_string(20 + static_cast<int>(random() % static_cast<unsigned>(span))); };
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"595.5pt\" height=\"842pt\" viewBox=\"0 0 595.5 842\">";
  for (int i = 0; i < 5000; ++i) {
    // The remainder takes the five kinds in turn, so 5,000 elements hold 1,000 of each and the
    // kinds overlap throughout the page.
    switch (i % 5) {
      case 0:
        svg += "<rect x=\"" + at(540) + "\" y=\"" + at(780) + "\" width=\"8\" height=\"" + at(40) +
               "\" fill=\"#3366cc\" fill-opacity=\"0.6\"/>";
        break;
      case 1:
        svg += "<circle cx=\"" + at(540) + "\" cy=\"" + at(780) + "\" r=\"3\" fill=\"#222\"/>";
        break;
      case 2:
        svg += "<line x1=\"" + at(540) + "\" y1=\"" + at(780) + "\" x2=\"" + at(540) + "\" y2=\"" + at(780) +
               "\" stroke=\"#cc3333\" stroke-width=\"0.8\"/>";
        break;
      case 3:
        svg += "<path d=\"M" + at(540) + " " + at(780) + " L" + at(540) + " " + at(780) + " L" + at(540) + " " +
               at(780) + "\" fill=\"none\" stroke=\"#118811\" stroke-dasharray=\"3 2\"/>";
        break;
      // Remainder 4, the labels: "Session 4", "Session 9" and on to "Session 4999", each a
      // different text. The narrower span of 520 leaves more room for the text to the right.
      default:
        svg += "<text x=\"" + at(520) + "\" y=\"" + at(780) +
               "\" font-family=\"TeX Gyre Heros\" font-size=\"7\">Session " + std::to_string(i) + "</text>";
    }
  }
  return svg + "</svg>";
}

// Built at the first call and kept for the rest of the run, so the benchmarks share one figure and
// the reference stays valid.
const std::string& figure() {
  static const std::string svg = [] {
    bench::phase("building the 5,000-element figure");
    return a4_figure();
  }();
  return svg;
}

// The process id in the name keeps two runs at the same time out of each other's files. The folder
// is made and figure.svg written only at the first call.
std::filesystem::path scratch() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("palisor-bench-figure-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before rsvg-convert can be started on it.
    std::ofstream(path / "figure.svg", std::ios::binary) << figure();
    return path;
  }();
  return folder;
}

void BM_FigurePngA4At300Dpi(benchmark::State& state) {
  const std::string& svg = figure();
  // Calling scratch() here writes the SVG file before the loop, outside the measured time.
  const std::string baseline = "rsvg-convert -d 300 -p 300 -b white -f png -o " + (scratch() / "baseline.png").string() +
                               " " + (scratch() / "figure.svg").string();
  double ours = 0;
  double theirs = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // The benchmark's own timer gives the reported time; this second clock is kept because the
    // ratio needs our total as a number.
    const auto start = std::chrono::steady_clock::now();
    auto bytes = exports::render_figure(svg, "png", 595.5, 842, 300);
    const auto end = std::chrono::steady_clock::now();
    if (!bytes) throw std::runtime_error(bytes.error());
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
    // The baseline runs with the timer paused, so it does not count towards our iteration time.
    // Running both in one iteration lets them meet similar machine load.
    state.PauseTiming();
    const auto their_start = std::chrono::steady_clock::now();
    // The command goes through the shell, whose start is part of the baseline's time. A status
    // other than 0, as when the program is not installed, ends the benchmark with an exception.
    if (std::system(baseline.c_str()) != 0) throw std::runtime_error("rsvg-convert failed");
    theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - their_start).count();
    ours += std::chrono::duration<double>(end - start).count();
    state.ResumeTiming();
  }
  state.counters["png_bytes"] = static_cast<double>(size);
  // Both totals are in seconds over all iterations: 4.0 s in 5 iterations gives 800 ms here, and
  // against 1.0 s of ours a speedup of 4. Above 1 means ours was faster.
  state.counters["rsvg_convert_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["speedup_vs_rsvg_convert"] = theirs / ours;
}
BENCHMARK(BM_FigurePngA4At300Dpi)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

void BM_FigurePdfA4(benchmark::State& state) {
  const std::string& svg = figure();
  std::size_t size = 0;
  for (auto _ : state) {
    // The PDF gets no dpi, unlike the PNG calls, which pass 300.
    auto bytes = exports::render_figure(svg, "pdf", 595.5, 842, std::nullopt);
    if (!bytes) throw std::runtime_error(bytes.error());
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.counters["pdf_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FigurePdfA4)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

// The answer alone: the A4 PNG's bytes written as the JSON array of numbers.
void BM_FigureAnswerByteArray(benchmark::State& state) {
  // With no fixed iteration count, the library may call this function several times to find one;
  // the static keeps the PNG from being drawn again each time.
  static const std::vector<std::uint8_t> png = [] {
    auto bytes = exports::render_figure(figure(), "png", 595.5, 842, 300);
    if (!bytes) throw std::runtime_error(bytes.error());
    return std::move(*bytes);
  }();
  for (auto _ : state) {
    auto text = exports::figure_bytes_json(png);
    benchmark::DoNotOptimize(text.pieces.data());
  }
  // Counts the PNG bytes read, not the text written, which is longer: the byte 255 alone takes
  // three digits, before its separator.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(png.size()));
}
BENCHMARK(BM_FigureAnswerByteArray)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palisor
