// libFuzzer target: any bytes as a figure's markup through its reading and rewrite
// (export/figure_rewrite), within a bound small enough that a growing rewrite is refused quickly.
// A rewritten figure must keep within that bound and be non-empty; a refusal must say why.
#include "export/figure_rewrite.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palisor::exports;
  constexpr std::size_t kBound = std::size_t{4} << 20;
  const FigureReading reading =
      read_figure_for_drawing(std::string_view(reinterpret_cast<const char*>(data), size), kBound);
  if (reading.drawn) {
    if (reading.drawn->size() > kBound || (size > 0 && reading.drawn->empty())) __builtin_trap();
  } else if (reading.drawn.error().text.empty()) {
    __builtin_trap();
  }
  return 0;
}
