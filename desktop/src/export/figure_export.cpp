#include "export/figure_export.hpp"

#include "core/json_text.hpp"
#include "export/figure_raster_work.hpp"
#include "export/figure_renderer.hpp"
#include "platform/fs/sealed_memory_file.hpp"
#include "platform/modules/program_module.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/page_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace palisor::exports {

// The generated table of the three faces (tools/asset_table at build time).
const shell::AssetTable& figure_font_table();

namespace {

// The faces in their loading order.
constexpr std::array<std::string_view, 3> kFaceKeys = {"/texgyreheros-regular.otf", "/texgyreheros-bold.otf",
                                                       "/texgyreheros-italic.otf"};

// The embedded faces as sealed in-memory files, made once per process: fontconfig and pango open
// fonts by path. Their paths stay valid and their bytes fixed for the life of the process, so the
// font caches of cairo and pango, which are keyed by path, can never see other bytes under one.
struct FaceFiles {
  std::vector<fs::SealedMemoryFile> files;
  std::string error;
};

const FaceFiles& face_files() {
  static const FaceFiles faces = [] {
    FaceFiles out;
    for (std::string_view key : kFaceKeys) {
      const shell::AssetEntry* entry = figure_font_table().find(key);
      std::optional<shell::Bytes> bytes = entry ? shell::decode_asset(*entry) : std::nullopt;
      if (!bytes) {
        out.error = fmt::format("the embedded font {} cannot be read", key.substr(1));
        out.files.clear();
        return out;
      }
      auto file = fs::SealedMemoryFile::make(std::string(key.substr(1)), std::span<const unsigned char>(bytes->data(), bytes->size()));
      if (!file) {
        out.error = fmt::format("the embedded fonts cannot be loaded: {}", file.error().message);
        out.files.clear();
        return out;
      }
      out.files.push_back(std::move(*file));
    }
    return out;
  }();
  return faces;
}

// Their paths, in the same order.
struct FacePaths {
  std::vector<std::string> paths;
  std::string error;
};

const FacePaths& face_paths() {
  static const FacePaths paths = [] {
    FacePaths out;
    const FaceFiles& faces = face_files();
    out.error = faces.error;
    for (const fs::SealedMemoryFile& face : faces.files) out.paths.push_back(face.path().string());
    return out;
  }();
  return paths;
}

// The renderer, loaded on the first export.
modules::LazyModule<FigureRendererEntry> figure_renderer{
    {"the figure export module", kFigureRendererModuleName, kFigureRendererEntrySymbol, kFigureRendererModuleBuild}};

// The job for the renderer, or the text of the parse that cannot start.
std::expected<std::pair<FigureRenderJob, const FigureRendererEntry*>, std::string> render_job(std::string_view svg,
                                                                                              double width_pt,
                                                                                              double height_pt) {
  const FacePaths& faces = face_paths();
  if (!faces.error.empty()) return std::unexpected("svg parse: " + faces.error);
  auto renderer = figure_renderer.entry();
  if (!renderer) return std::unexpected("svg parse: " + renderer.error());
  return std::pair{FigureRenderJob{svg, width_pt, height_pt, faces.paths}, *renderer};
}

// Rounds to nearest (halves away from zero) and saturates to 0..4,294,967,295.
std::uint32_t pixel_count(float points, float scale) {
  const float value = std::round(points * scale);
  if (!(value > 0)) return 0;
  if (static_cast<double>(value) >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// A PDF side in points as the pixels of its rasterised content, rounded up as cairo sizes a
// fallback image, saturated to 0..4,294,967,295.
std::uint32_t raster_side(double points) {
  const double value = std::ceil(points * kFigurePdfRasterDpi / 72.0);
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// a times b, stopping at the largest 64-bit value.
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The refusal of a PDF whose filters and masks, drawn at 108 dpi, would pass the raster ceiling.
std::optional<std::string> pdf_raster_refusal(std::string_view svg, double width_pt, double height_pt) {
  const std::uint64_t surfaces = layer_surfaces(read_figure_layers(svg));
  if (surfaces == 0) return std::nullopt;
  const std::uint32_t width = raster_side(width_pt);
  const std::uint32_t height = raster_side(height_pt);
  const std::uint64_t total = saturated_product(saturated_product(width, height), surfaces);
  if (total <= kFigureRasterCeiling) return std::nullopt;
  return fmt::format(
      "requested PDF export is {}x{}pt and draws its filters or masks at {} dpi on up to {} surfaces of {}x{}px "
      "({} px total), which exceeds the {}px raster ceiling; nothing was written; reduce the figure size",
      width_pt, height_pt, kFigurePdfRasterDpi, surfaces, width, height, total, kFigureRasterCeiling);
}

// The refusal of a PNG canvas within the ceiling that libpng would not write, or whose filters and
// masks would draw on more pixels than the ceiling, the canvas counted too.
std::optional<std::string> png_raster_refusal(std::string_view svg, std::uint32_t width, std::uint32_t height) {
  if (width > kFigurePngSideLimit || height > kFigurePngSideLimit) {
    return fmt::format(
        "requested PNG export is {}x{}px, wider or taller than the {}px a side that PNG encoding accepts; nothing was "
        "written; reduce dpi or figure size",
        width, height, kFigurePngSideLimit);
  }
  const std::uint64_t layers = layer_surfaces(read_figure_layers(svg));
  if (layers == 0) return std::nullopt;
  const std::uint64_t surfaces = layers + 1;
  const std::uint64_t total = saturated_product(std::uint64_t{width} * height, surfaces);
  if (total <= kFigureRasterCeiling) return std::nullopt;
  return fmt::format(
      "requested PNG export is {}x{}px and draws its filters or masks on up to {} surfaces of that size ({} px "
      "total), which exceeds the {}px raster ceiling; nothing was written; reduce dpi or figure size",
      width, height, surfaces, total, kFigureRasterCeiling);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> render_figure(std::string_view svg, std::string_view format,
                                                                    double width_pt, double height_pt,
                                                                    std::optional<std::uint32_t> dpi,
                                                                    const FigureRenderOptions& options) {
  if (format == kFigureFormats[1]) {
    if (auto refused = pdf_raster_refusal(svg, width_pt, height_pt)) return std::unexpected(std::move(*refused));
    auto job = render_job(svg, width_pt, height_pt);
    if (!job) return std::unexpected(std::move(job.error()));
    return job->second->render_pdf(job->first);
  }
  if (format != kFigureFormats[0]) return std::unexpected(fmt::format("unsupported export format: {}", format));
  const std::uint32_t resolution = dpi.value_or(kFigureDefaultDpi);
  if (resolution < 1 || resolution > kFigureMaxDpi) {
    return std::unexpected(fmt::format("dpi must be between 1 and {}, got {}", kFigureMaxDpi, resolution));
  }
  const float scale = static_cast<float>(resolution) / 72.0f;
  const std::uint32_t width = pixel_count(static_cast<float>(width_pt), scale);
  const std::uint32_t height = pixel_count(static_cast<float>(height_pt), scale);
  const std::uint64_t total = std::uint64_t{width} * height;
  if (total > kFigureRasterCeiling) {
    return std::unexpected(fmt::format(
        "requested PNG export is {}x{}px ({} px total), which exceeds the {}px raster ceiling; reduce dpi or figure size",
        width, height, total, kFigureRasterCeiling));
  }
  if (auto refused = png_raster_refusal(svg, width, height)) return std::unexpected(std::move(*refused));
  auto job = render_job(svg, width_pt, height_pt);
  if (!job) return std::unexpected(std::move(job.error()));
  return job->second->render_png(job->first, width, height, options.tile_side);
}

command::WrittenJson figure_bytes_json(std::span<const std::uint8_t> bytes) {
  // Each byte's decimal text and its length, looked up rather than formatted.
  static const auto kDigits = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
      const std::string text = std::to_string(v);
      std::copy(text.begin(), text.end(), table[v].begin());
      table[v][3] = static_cast<char>(text.size());
    }
    return table;
  }();
  constexpr std::size_t kPieceBytes = 1 << 18;  // bytes written into one text piece
  std::vector<std::string> pieces;
  pieces.reserve(bytes.size() / kPieceBytes + 1);
  std::size_t at = 0;
  do {
    const std::size_t end = std::min(bytes.size(), at + kPieceBytes);
    std::string piece;
    piece.resize((end - at) * 4 + 2);
    char* out = piece.data();
    if (at == 0) *out++ = '[';
    for (std::size_t i = at; i < end; ++i) {
      if (i != 0) *out++ = ',';
      const auto& digits = kDigits[bytes[i]];
      std::memcpy(out, digits.data(), 3);
      out += digits[3];
    }
    if (end == bytes.size()) *out++ = ']';
    piece.resize(static_cast<std::size_t>(out - piece.data()));
    pieces.push_back(std::move(piece));
    at = end;
  } while (at < bytes.size());
  return command::WrittenJson(std::move(pieces));
}

std::vector<command::CommandSpec> figure_export_commands() {
  using command::Mode;
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_command(
      "export_figure", Mode::Task,
      [](std::string svg, std::string format, double width_pt, double height_pt,
         std::optional<std::uint32_t> dpi) -> command::TextOutcome<command::ListOf<std::uint8_t>> {
        auto bytes = render_figure(svg, format, width_pt, height_pt, dpi);
        if (!bytes) return command::error_text(std::move(bytes.error()));
        return figure_bytes_json(*bytes);
      },
      command::Text{"svg"}, command::Text{"format"}, command::Number<double>{"widthPt"},
      command::Number<double>{"heightPt"}, command::OptionalInteger<std::uint32_t>{"dpi"}));
  return list;
}

}  // namespace palisor::exports
