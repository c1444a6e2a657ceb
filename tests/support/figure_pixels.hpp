// The pixels of a PNG figure export, read back with libpng, compared with another drawing: the
// program's own, or rsvg-convert's drawing of a hand-written form of the figure. Header only, for
// the export tests, which link libpng. Any thread.
#pragma once

#include "temp_dir.hpp"

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace palisor::testing {

// Straight RGBA pixels; empty when the PNG cannot be read.
struct FigurePixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

inline FigurePixels figure_pixels(const std::vector<std::uint8_t>& png) {
  FigurePixels pixels;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return pixels;
  image.format = PNG_FORMAT_RGBA;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) pixels.rgba.clear();
  return pixels;
}

// The largest difference of a channel between two drawings of one size, and how many pixels
// differ by more than 2; every pixel counts as off when the sizes differ.
struct FigureDifference {
  int largest = 0;
  std::size_t pixels_off = 0;
};

inline FigureDifference figure_difference(const FigurePixels& a, const FigurePixels& b) {
  FigureDifference d;
  if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return {255, std::max(a.rgba.size(), b.rgba.size()) / 4 + 1};
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    int pixel = 0;
    for (int c = 0; c < 4; ++c) pixel = std::max(pixel, std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}));
    d.largest = std::max(d.largest, pixel);
    if (pixel > 2) ++d.pixels_off;
  }
  return d;
}

// Pixels of a colour: mostly red, green or blue (the channel: kRed, kGreen, kBlue).
inline constexpr int kRed = 0, kGreen = 1, kBlue = 2;
inline std::size_t pixels_of_colour(const FigurePixels& p, int channel) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    const int c = p.rgba[i + channel];
    const int others = std::max(p.rgba[i + (channel + 1) % 3], p.rgba[i + (channel + 2) % 3]);
    if (c > 100 && c - others > 60) ++n;
  }
  return n;
}

// rsvg-convert's drawing of the SVG text at a size in pixels, on white; empty when it fails.
inline FigurePixels rsvg_convert_pixels(const std::string& svg, std::uint32_t width, std::uint32_t height) {
  TempDir folder;
  { std::ofstream(folder / "figure.svg", std::ios::binary) << svg; }
  const std::string command = "rsvg-convert -b white -w " + std::to_string(width) + " -h " + std::to_string(height) +
                              " -f png -o '" + (folder / "figure.png").string() + "' '" +
                              (folder / "figure.svg").string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(folder / "figure.png", std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return figure_pixels(png);
}

}  // namespace palisor::testing
