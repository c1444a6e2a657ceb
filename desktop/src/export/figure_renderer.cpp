// The figure export module, "palisor-figure-export.so": librsvg parses the figure's SVG and draws it
// on cairo, libpng encodes the PNG, a cairo PDF surface writes the PDF; text is laid out by pango
// with a private fontconfig configuration holding only the faces the program hands in. The figure
// drawing program (desktop/figure_render.cpp) loads it in a child of the program, under the
// child's memory limit; its one exported symbol is the entry.
#include "export/figure_renderer.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace palisor::exports {

static_assert(kFigurePngSideLimit == PNG_USER_WIDTH_MAX && kFigurePngSideLimit == PNG_USER_HEIGHT_MAX,
              "the side limit is libpng's own");

namespace {

constexpr std::string_view kUnknownConversion = "An unknown error occurred while converting the SVG.";
constexpr std::string_view kFontReading = "An error occurred while reading a font.";

using Failure = std::unexpected<FigureRenderFailure>;

Failure failed(std::string text) { return Failure(FigureRenderFailure{false, std::move(text)}); }
Failure out_of_memory() { return Failure(FigureRenderFailure{true, {}}); }

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, decltype([](T* p) { if (p) g_object_unref(p); })>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;

// Installs a pango font map on this thread's default slot for the lifetime of the object: librsvg
// lays out text with the calling thread's default font map, so the call's own faces are the only
// ones its text can reach. Dropping it gives the thread back a fresh default.
class ThreadFontMap {
 public:
  explicit ThreadFontMap(FcConfig* config)
      : map_(PANGO_FONT_MAP(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT))) {
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_.get()), config);
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map_.get()));
  }
  ThreadFontMap(const ThreadFontMap&) = delete;
  ThreadFontMap& operator=(const ThreadFontMap&) = delete;
  ~ThreadFontMap() { pango_cairo_font_map_set_default(nullptr); }

 private:
  GPtr<PangoFontMap> map_;
};


// The private font configuration of one call: the program's faces and nothing else.
class FigureFonts {
 public:
  static std::expected<std::shared_ptr<FigureFonts>, std::string> make(std::span<const std::string> face_files) {
    // An empty configuration: no configuration file, no font folder, no system font.
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return std::unexpected(std::string("the font configuration cannot be created"));
    auto fonts = std::shared_ptr<FigureFonts>(new FigureFonts(config));
    for (const std::string& path : face_files) {
      if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
        return std::unexpected(std::string("the embedded fonts cannot be loaded"));
      }
    }
    return fonts;
  }
  FigureFonts(const FigureFonts&) = delete;
  FigureFonts& operator=(const FigureFonts&) = delete;
  ~FigureFonts() { FcConfigDestroy(config_); }

  FcConfig* config() const { return config_; }

 private:
  explicit FigureFonts(FcConfig* config) : config_(config) {}
  FcConfig* config_;
};

// A parsed figure: its declared size in user units (one unit is one point) and the font
// configuration it draws its text with.
struct FigureSvg {
  GPtr<RsvgHandle> handle;
  float width = 0;
  float height = 0;
  // The share of the page a root without a viewBox gives its own user space: its width or height
  // in percent (the larger where both are, and differ), 1 otherwise (see draw).
  double share = 1;
  std::shared_ptr<FigureFonts> fonts;
};

// The root's declared size in user units (one unit is one point at 72 dpi), read as the figure's
// parser reads it: an absolute width and height as they are; one that is absent (100 %) or in
// percent, that share of the viewBox's side, or of the default 100 user units without a viewBox.
struct DeclaredSize {
  float width = 0;
  float height = 0;
  double share = 1;
};

// A length of an absolute unit in user units at 72 dpi; none for font-relative units.
std::optional<double> absolute_user_units(const RsvgLength& length) {
  switch (length.unit) {
    case RSVG_UNIT_PX:
    case RSVG_UNIT_PT:
      return length.length;
    case RSVG_UNIT_IN:
      return length.length * 72;
    case RSVG_UNIT_CM:
      return length.length * 72 / 2.54;
    case RSVG_UNIT_MM:
      return length.length * 72 / 25.4;
    case RSVG_UNIT_PC:
      return length.length * 12;
    default:
      return std::nullopt;
  }
}

// The declared size, or none when it is zero, negative or cannot be read.
std::optional<DeclaredSize> declared_size(RsvgHandle* handle) {
  gboolean has_width = FALSE, has_height = FALSE, has_view_box = FALSE;
  RsvgLength width_length{}, height_length{};
  RsvgRectangle view_box{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width_length, &has_height, &height_length, &has_view_box,
                                       &view_box);
  // librsvg converts absolute and font-relative lengths itself when neither side is in percent.
  double absolute_width = 0, absolute_height = 0;
  const bool absolute = rsvg_handle_get_intrinsic_size_in_pixels(handle, &absolute_width, &absolute_height);
  DeclaredSize size;
  bool shared = false;
  auto side = [&](const RsvgLength& length, double from_librsvg, double view_box_side) {
    if (length.unit != RSVG_UNIT_PERCENT) return absolute ? std::optional(from_librsvg) : absolute_user_units(length);
    if (has_view_box) return std::optional(length.length * view_box_side);
    size.share = shared ? std::max(size.share, length.length) : length.length;
    shared = true;
    return std::optional(length.length * 100);
  };
  const auto width = side(width_length, absolute_width, view_box.width);
  const auto height = side(height_length, absolute_height, view_box.height);
  if (!width || !height) return std::nullopt;
  size.width = static_cast<float>(*width);
  size.height = static_cast<float>(*height);
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !(size.width > 0) || !(size.height > 0)) {
    return std::nullopt;
  }
  return size;
}

// Whether librsvg's description of a failure says that memory ran out: its own out-of-memory
// errors ("out of memory: …") and cairo's, which it passes on by name ("rendering error: NoMemory").
bool says_out_of_memory(std::string_view message) {
  return message.find("out of memory") != std::string_view::npos || message.find("NoMemory") != std::string_view::npos;
}

// librsvg's description of a failed load in the parser's words.
Failure parse_failure(std::string_view message) {
  if (says_out_of_memory(message)) return out_of_memory();
  if (message.find("cannot load more than") != std::string_view::npos) {
    return failed("svg parse: the maximum number of SVG elements has been reached");
  }
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return failed("svg parse: SVG data parsing failed cause " + text);
}

// Whether a cairo status says a font could not be read.
bool is_font_failure(cairo_status_t status) {
  return status == CAIRO_STATUS_FREETYPE_ERROR || status == CAIRO_STATUS_FONT_TYPE_MISMATCH;
}

// The conversion's failure for a cairo status.
Failure conversion_failure(cairo_status_t status) {
  if (status == CAIRO_STATUS_NO_MEMORY) return out_of_memory();
  if (is_font_failure(status)) return failed(std::string(kFontReading));
  return failed(std::string(kUnknownConversion));
}

// Draws the whole document under `cr`'s transform; the conversion's failure otherwise, in librsvg's
// words where it gives them. librsvg gives a root without a viewBox the user space of its own width
// and height resolved against the viewport, so a side in percent would enlarge the drawing by one
// over its share: the viewport is that much larger and the drawing scaled down by the share, one
// user unit staying one point.
// (Two different shares cannot both be undone: librsvg fits that user space into the viewport at
// one scale, the larger share's, centred.)
std::expected<void, FigureRenderFailure> draw(const FigureSvg& svg, cairo_t* cr) {
  cairo_save(cr);
  cairo_scale(cr, svg.share, svg.share);
  const RsvgRectangle viewport{0, 0, svg.width / svg.share, svg.height / svg.share};
  GError* raw_error = nullptr;
  const bool drawn = rsvg_handle_render_document(svg.handle.get(), cr, &viewport, &raw_error);
  cairo_restore(cr);
  ErrorPtr error(raw_error);
  const cairo_status_t status = cairo_status(cr);
  const bool has_reason = !drawn && error && error->message != nullptr && *error->message != '\0';
  // Memory and fonts in the conversion's own words; any other failure in librsvg's reason where it
  // gives one ("exceeded more than 500000 referenced elements", "rendering error: InvalidMatrix"),
  // which also stands for the cairo status it put the context in.
  if (status == CAIRO_STATUS_NO_MEMORY || (has_reason && says_out_of_memory(error->message))) return out_of_memory();
  if (is_font_failure(status)) return conversion_failure(status);
  if (has_reason) return failed(fmt::format("The SVG cannot be drawn: {}.", error->message));
  if (status != CAIRO_STATUS_SUCCESS || !drawn) return conversion_failure(status);
  return {};
}

// Pixels drawn around each tile and dropped (see render_png).
constexpr std::uint32_t kTileMargin = 8;

// Draws the document onto `surface`, whose first pixel is canvas pixel (left, top).
std::expected<void, FigureRenderFailure> draw_tile(const FigureSvg& svg, cairo_surface_t* surface, double left,
                                                  double top, float scale_x, float scale_y) {
  if (const cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
    return status == CAIRO_STATUS_NO_MEMORY ? out_of_memory() : failed("pixmap alloc");
  }
  CairoPtr cr(cairo_create(surface));
  cairo_translate(cr.get(), -left, -top);
  cairo_scale(cr.get(), scale_x, scale_y);
  if (auto drawn = draw(svg, cr.get()); !drawn) return drawn;
  cr.reset();
  cairo_surface_finish(surface);
  return {};
}


struct PngSink {
  std::vector<std::uint8_t>* out;
  char error[256];
  bool out_of_memory;
};

void png_failed(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "PNG encoding failed");
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_written(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool full = false;
  try {
    sink->out->insert(sink->out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    full = true;
  }
  if (full) {
    sink->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void png_flushed(png_structp) {}

// Encodes 8-bit RGBA rows (colour type 6, no pHYs, zlib's default level) into sink.out; false with
// sink.error set on a failure. Only trivially destructible objects live in this frame, which
// libpng's errors jump back to.
bool write_png(PngSink& sink, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_failed, png_warned);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof sink.error, "%s", "PNG encoder cannot be created");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.error, sizeof sink.error, "%s", "PNG encoder cannot be created");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_written, png_flushed);
  // Every row filtered by its difference from the row above: a chart's flat areas and straight
  // lines give the same compressed size within a few per cent as libpng's choice among all five
  // filters, which tries each on every row and takes half the time of encoding an RGBA canvas.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + stride * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// cairo's native-endian premultiplied ARGB words rewritten in place as un-premultiplied R, G, B, A bytes.
void to_straight_rgba(std::uint32_t* pixels, std::size_t count) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(pixels);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = pixels[i];
    const std::uint32_t a = p >> 24;
    std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (a == 0) {
      r = g = b = 0;
    } else if (a != 255) {
      r = (r * 255 + a / 2) / a;
      g = (g * 255 + a / 2) / a;
      b = (b * 255 + a / 2) / a;
    }
    std::uint8_t* out = bytes + i * 4;
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

FigureRenderResult render_png(const FigureSvg& svg, std::uint32_t width, std::uint32_t height,
                              std::uint32_t tile_side) {
  if (width == 0 || height == 0) return failed("pixmap alloc");
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::unique_ptr<std::uint32_t[]> pixels(new (std::nothrow) std::uint32_t[count]);
  if (!pixels) return out_of_memory();
  std::fill_n(pixels.get(), count, 0xFFFFFFFFu);  // opaque white

  const float scale_x = static_cast<float>(width) / svg.width;
  const float scale_y = static_cast<float>(height) / svg.height;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::uint32_t limit = std::clamp(tile_side, 2 * kTileMargin + 1, kFigureTileSide);
  ThreadFontMap font_map(svg.fonts->config());
  if (width <= limit && height <= limit) {
    SurfacePtr surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.get()),
                                                           CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                           static_cast<int>(height), static_cast<int>(stride)));
    if (auto drawn = draw_tile(svg, surface.get(), 0, 0, scale_x, scale_y); !drawn) return Failure(drawn.error());
  } else {
    // Each tile is drawn with a margin into a surface of its own under the same transform moved by
    // the tile's origin; only its inner part is copied, so the edges cairo clips at fall outside
    // the pixels kept and the tiles join as one drawing would.
    const std::uint32_t inner = limit - 2 * kTileMargin;
    const std::uint32_t side_x = std::min(inner, width) + 2 * kTileMargin;
    const std::uint32_t side_y = std::min(inner, height) + 2 * kTileMargin;
    const std::size_t tile_count = std::size_t{side_x} * side_y;
    std::unique_ptr<std::uint32_t[]> tile(new (std::nothrow) std::uint32_t[tile_count]);
    if (!tile) return out_of_memory();
    for (std::uint32_t top = 0; top < height; top += std::min(inner, height - top)) {
      const std::uint32_t rows = std::min(inner, height - top);
      for (std::uint32_t left = 0; left < width; left += std::min(inner, width - left)) {
        const std::uint32_t columns = std::min(inner, width - left);
        std::fill_n(tile.get(), tile_count, 0xFFFFFFFFu);
        SurfacePtr surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(tile.get()),
                                                               CAIRO_FORMAT_ARGB32, static_cast<int>(side_x),
                                                               static_cast<int>(side_y), static_cast<int>(side_x * 4)));
        auto drawn = draw_tile(svg, surface.get(), static_cast<double>(left) - kTileMargin,
                               static_cast<double>(top) - kTileMargin, scale_x, scale_y);
        if (!drawn) return Failure(drawn.error());
        for (std::uint32_t row = 0; row < rows; ++row) {
          std::copy_n(tile.get() + std::size_t{row + kTileMargin} * side_x + kTileMargin, columns,
                      pixels.get() + std::size_t{top + row} * width + left);
        }
      }
    }
  }
  to_straight_rgba(pixels.get(), count);
  std::vector<std::uint8_t> out;
  PngSink sink{&out, {}, false};
  if (!write_png(sink, reinterpret_cast<const std::uint8_t*>(pixels.get()), width, height)) {
    return sink.out_of_memory ? out_of_memory() : failed(sink.error);
  }
  return out;
}

cairo_status_t pdf_written(void* closure, const unsigned char* data, unsigned int size) {
  try {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

FigureRenderResult render_pdf(const FigureSvg& svg) {
  std::vector<std::uint8_t> out;
  {
    ThreadFontMap font_map(svg.fonts->config());
    SurfacePtr surface(cairo_pdf_surface_create_for_stream(pdf_written, &out, svg.width, svg.height));
    // Content that has to be rasterised (filters and the like) at 1.5 times its size.
    cairo_surface_set_fallback_resolution(surface.get(), kFigurePdfRasterDpi, kFigurePdfRasterDpi);
    CairoPtr cr(cairo_create(surface.get()));
    if (auto drawn = draw(svg, cr.get()); !drawn) return Failure(std::move(drawn.error()));
    cr.reset();
    cairo_surface_finish(surface.get());
    if (const cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
      return conversion_failure(status);
    }
  }
  // cairo writes a 1.5 header; the file is equally a valid 1.7 file.
  constexpr std::string_view kHeader = "%PDF-1.7";
  if (out.size() < kHeader.size() || std::memcmp(out.data(), "%PDF-1.", 7) != 0) {
    return failed(std::string(kUnknownConversion));
  }
  std::copy(kHeader.begin(), kHeader.end(), out.begin());
  return out;
}


// Parses `svg` with a fresh private font configuration and checks its declared size against the
// request (0.01 pt per side): the document, or "svg parse: …" / "figure size mismatch: …".
std::expected<FigureSvg, FigureRenderFailure> parse_figure_svg(std::string_view svg, double width_pt, double height_pt,
                                                       std::span<const std::string> face_files) {
  auto fonts = FigureFonts::make(face_files);
  if (!fonts) return failed("svg parse: " + fonts.error());
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr));
  GError* raw_error = nullptr;
  // No base file: references to files or the network cannot be resolved and are not loaded.
  GPtr<RsvgHandle> handle(
      rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!handle) return parse_failure(error && error->message ? error->message : "");
  rsvg_handle_set_dpi(handle.get(), 72.0);
  const auto size = declared_size(handle.get());
  if (!size) return failed("svg parse: SVG has an invalid size");
  const float declared_width = size->width;
  const float declared_height = size->height;
  if (std::fabs(static_cast<double>(declared_width) - width_pt) > kFigureSizeTolerance ||
      std::fabs(static_cast<double>(declared_height) - height_pt) > kFigureSizeTolerance) {
    return failed(fmt::format("figure size mismatch: requested {}x{}pt, SVG declares {}x{}pt", width_pt,
                                       height_pt, static_cast<double>(declared_width),
                                       static_cast<double>(declared_height)));
  }
  return FigureSvg{std::move(handle), declared_width, declared_height, size->share, std::move(*fonts)};
}

void prepare() { (void)FcInit(); }

FigureRenderResult render_png_job(const FigureRenderJob& job, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t tile_side) {
  auto parsed = parse_figure_svg(job.svg, job.width_pt, job.height_pt, job.font_files);
  if (!parsed) return Failure(std::move(parsed.error()));
  return render_png(*parsed, width, height, tile_side);
}

FigureRenderResult render_pdf_job(const FigureRenderJob& job) {
  auto parsed = parse_figure_svg(job.svg, job.width_pt, job.height_pt, job.font_files);
  if (!parsed) return Failure(std::move(parsed.error()));
  return render_pdf(*parsed);
}

}  // namespace
}  // namespace palisor::exports

extern "C" __attribute__((visibility("default"))) const palisor::exports::FigureRendererEntry palisor_figure_renderer_entry;
const palisor::exports::FigureRendererEntry palisor_figure_renderer_entry{
    palisor::exports::kFigureRendererModuleBuild, &palisor::exports::prepare, &palisor::exports::render_png_job,
    &palisor::exports::render_pdf_job};
