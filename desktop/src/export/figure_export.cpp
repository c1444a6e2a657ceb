#include "export/figure_export.hpp"

#include "core/json_text.hpp"
#include "export/figure_child.hpp"
#include "export/figure_raster_work.hpp"
#include "export/figure_renderer.hpp"
#include "export/figure_rewrite.hpp"
#include "platform/fs/sealed_memory_file.hpp"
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

// The embedded faces as sealed in-memory files, made once per process and handed to each drawing
// child by descriptor: fontconfig and pango open fonts by path, and the child reaches them as its
// own descriptors. Their bytes cannot change once sealed.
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

// Their descriptors, in the same order, or why the faces cannot be had.
struct FaceDescriptors {
  std::vector<int> descriptors;
  std::string error;
};

const FaceDescriptors& face_descriptors() {
  static const FaceDescriptors held = [] {
    FaceDescriptors out;
    const FaceFiles& faces = face_files();
    out.error = faces.error;
    for (const fs::SealedMemoryFile& face : faces.files) out.descriptors.push_back(face.descriptor());
    return out;
  }();
  return held;
}

// The most elements librsvg loads; a document with more fails its parse with the text below.
constexpr std::size_t kFigureElementLimit = 1'000'000;

// Whether the text holds more start tags ('<' and a name's first character) than the parser
// loads elements: such a document would fill the child's memory before the parser's own count
// stopped it, so it is refused with the parser's text before a child is started.
bool exceeds_element_limit(std::string_view svg) {
  std::size_t tags = 0;
  for (std::size_t at = svg.find('<'); at != std::string_view::npos; at = svg.find('<', at + 1)) {
    const char next = at + 1 < svg.size() ? svg[at + 1] : '\0';
    const bool name = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == ':' ||
                      static_cast<unsigned char>(next) >= 0x80;
    if (name && ++tags > kFigureElementLimit) return true;
  }
  return false;
}

// Draws the figure in a child; the message text of a drawing that cannot start, fails or is refused.
// The address space the child may take beyond its limit for the surfaces the count charged by
// their filter regions: librsvg allocates every filter surface at the page's size and touches
// only the region, so each such surface reserves a page of address space that stays unused.
std::uint64_t reserved_beyond_regions(const LayerWork& work, std::uint64_t page_pixels) {
  const std::uint64_t page_bytes = page_pixels * 4;
  if (work.region_surfaces == 0 || page_bytes == 0) return 0;
  return work.region_surfaces > kFigureRegionReservation / page_bytes ? kFigureRegionReservation
                                                                        : work.region_surfaces * page_bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> draw_in_child(FigureChildJob job,
                                                                    const FigureRenderOptions& options,
                                                                    std::uint64_t reserved) {
  if (exceeds_element_limit(job.svg)) {
    return std::unexpected(std::string("svg parse: the maximum number of SVG elements has been reached"));
  }
  const FaceDescriptors& faces = face_descriptors();
  if (!faces.error.empty()) return std::unexpected("svg parse: " + faces.error);
  job.font_descriptors = faces.descriptors;
  FigureChildLimits limits = options.child;
  limits.address_space += reserved;
  return render_in_child(job, limits, options.usage);
}

// The parse's refusal of a root whose width or height is negative or not a length, which librsvg
// would read as absent.
constexpr std::string_view kInvalidSize = "svg parse: SVG has an invalid size";

// Rounds to nearest (halves away from zero) and saturates to 0..4,294,967,295.
std::uint32_t pixel_count(float points, float scale) {
  const float value = std::round(points * scale);
  if (!(value > 0)) return 0;
  if (static_cast<double>(value) >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// A PDF side in points as the pixels of its rasterised content at `dpi` (108, or 72 where librsvg
// draws its own surfaces), rounded up as cairo sizes a fallback image, saturated to 0..4,294,967,295.
std::uint32_t raster_side(double points, std::uint32_t dpi = kFigurePdfRasterDpi) {
  const double value = std::ceil(points * dpi / 72.0);
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// How the work's surfaces read in a refusal: "{n} surfaces of <page>", and the filter region's
// surfaces after them when a region is smaller than the page.
std::string surfaces_text(const LayerWork& work, const std::string& page) {
  std::string text = fmt::format("{} surfaces of {}", work.page_surfaces, page);
  if (work.region_surfaces > 0) {
    text += fmt::format(" and {} of its filter region's {}x{}px", work.region_surfaces, work.region_width,
                        work.region_height);
  }
  return text;
}

// The refusal of a PDF whose filters and masks, drawn at 108 dpi, would pass the raster ceiling.
std::optional<std::string> pdf_raster_refusal(const FigureLayers& layers, double width_pt, double height_pt) {
  if (auto refused = uncounted_layers_refusal(layers.uncounted)) return refused;
  const std::uint32_t width = raster_side(width_pt);
  const std::uint32_t height = raster_side(height_pt);
  const LayerWork work = layer_work(layers, width, height);
  if (work.page_surfaces == 0 || work.pixels <= kFigureRasterCeiling) return std::nullopt;
  return fmt::format(
      "requested PDF export is {}x{}pt and draws its filters or masks at {} dpi on up to {} ({} px total), which "
      "exceeds the {}px raster ceiling; nothing was written; reduce the figure size",
      width_pt, height_pt, kFigurePdfRasterDpi, surfaces_text(work, fmt::format("{}x{}px", width, height)),
      work.pixels, kFigureRasterCeiling);
}

// The refusal of a PNG canvas within the ceiling that libpng would not write, or whose filters and
// masks would draw on more pixels than the ceiling, the canvas counted too.
std::optional<std::string> png_raster_refusal(const FigureLayers& figure_layers, std::uint32_t width,
                                              std::uint32_t height) {
  if (width > kFigurePngSideLimit || height > kFigurePngSideLimit) {
    return fmt::format(
        "requested PNG export is {}x{}px, wider or taller than the {}px a side that PNG encoding accepts; nothing was "
        "written; reduce dpi or figure size",
        width, height, kFigurePngSideLimit);
  }
  if (auto refused = uncounted_layers_refusal(figure_layers.uncounted)) return refused;
  LayerWork work = layer_work(figure_layers, width, height);
  if (work.page_surfaces == 0) return std::nullopt;
  // The canvas is one page-sized surface more.
  ++work.page_surfaces;
  const std::uint64_t canvas = std::uint64_t{width} * height;
  work.pixels = work.pixels > std::numeric_limits<std::uint64_t>::max() - canvas
                    ? std::numeric_limits<std::uint64_t>::max()
                    : work.pixels + canvas;
  if (work.pixels <= kFigureRasterCeiling) return std::nullopt;
  return fmt::format(
      "requested PNG export is {}x{}px and draws its filters or masks on up to {} ({} px total), which exceeds the "
      "{}px raster ceiling; nothing was written; reduce dpi or figure size",
      width, height, surfaces_text(work, "that size"), work.pixels, kFigureRasterCeiling);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> figure_face_paths() {
  const FaceFiles& faces = face_files();
  if (!faces.error.empty()) return std::unexpected(faces.error);
  std::vector<std::string> paths;
  for (const fs::SealedMemoryFile& face : faces.files) paths.push_back(face.path().string());
  return paths;
}

std::expected<std::vector<std::uint8_t>, std::string> render_figure(std::string_view svg, std::string_view format,
                                                                    double width_pt, double height_pt,
                                                                    std::optional<std::uint32_t> dpi,
                                                                    const FigureRenderOptions& options) {
  if (format == kFigureFormats[1]) {
    // What librsvg cannot draw as written is drawn from its rewritten form, or refused here.
    const auto drawable = rewrite_figure_for_drawing(svg);
    if (!drawable) return std::unexpected(drawable.error().text);
    svg = *drawable;
    const FigureLayers layers = read_figure_layers(svg);
    if (auto refused = pdf_raster_refusal(layers, width_pt, height_pt)) return std::unexpected(std::move(*refused));
    if (layers.size_unreadable) return std::unexpected(std::string(kInvalidSize));
    // librsvg draws a PDF's filters at one pixel a point.
    const std::uint32_t page_width = raster_side(width_pt, 72);
    const std::uint32_t page_height = raster_side(height_pt, 72);
    const std::uint64_t reserved = reserved_beyond_regions(layer_work(layers, page_width, page_height),
                                                           std::uint64_t{page_width} * page_height);
    return draw_in_child(FigureChildJob{svg, false, width_pt, height_pt, 0, 0, 0, {}}, options, reserved);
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
  const auto drawable = rewrite_figure_for_drawing(svg);
  if (!drawable) return std::unexpected(drawable.error().text);
  svg = *drawable;
  const FigureLayers layers = read_figure_layers(svg);
  if (auto refused = png_raster_refusal(layers, width, height)) return std::unexpected(std::move(*refused));
  if (layers.size_unreadable) return std::unexpected(std::string(kInvalidSize));
  const std::uint64_t reserved = reserved_beyond_regions(layer_work(layers, width, height), total);
  return draw_in_child(FigureChildJob{svg, true, width_pt, height_pt, width, height, options.tile_side, {}}, options,
                       reserved);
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

std::string figure_exports_waiting_text(std::size_t waiting_limit) {
  return fmt::format("{} figure exports are waiting their turn already; try again when one has finished; nothing was "
                     "written",
                     waiting_limit);
}

std::vector<command::CommandSpec> figure_export_commands(FigureExportSetup setup) {
  using Done = command::Completion<command::ListOf<std::uint8_t>>;
  auto queue = std::make_shared<FigureExportQueue>(kFigureExportsAtOnce, setup.waiting_limit);
  std::vector<command::CommandSpec> list;
  // The body takes the call's place in the queue on the thread that read the call, so exports are
  // drawn, and refused beyond the waiting list, in the order their calls were read.
  list.push_back(command::make_deferred_command_at_once(
      "export_figure",
      [queue, render = setup.render](Done done, std::string svg, std::string format, double width_pt,
                                     double height_pt, std::optional<std::uint32_t> dpi) {
        auto job = [done, render, svg = std::move(svg), format = std::move(format), width_pt, height_pt,
                    dpi]() mutable {
          auto bytes = render_figure(svg, format, width_pt, height_pt, dpi, render);
          std::string().swap(svg);
          if (!bytes) {
            done.answer(std::unexpected(std::move(bytes.error())));
            return;
          }
          command::WrittenJson text = figure_bytes_json(*bytes);
          // The file's bytes go before its reply is written: only one form of it is held then.
          std::vector<std::uint8_t>().swap(*bytes);
          done.answer(command::ListOf<std::uint8_t>(std::move(text)));
        };
        if (!queue->submit(std::move(job))) {
          done.answer(std::unexpected(figure_exports_waiting_text(queue->waiting_limit())));
        }
      },
      command::Text{"svg"}, command::Text{"format"}, command::Number<double>{"widthPt"},
      command::Number<double>{"heightPt"}, command::OptionalInteger<std::uint32_t>{"dpi"}));
  return list;
}

}  // namespace palisor::exports
