#include "export/figure_export.hpp"

#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "core/json_text.hpp"
#include "core/turn_queue.hpp"
#include "export/figure_child.hpp"
#include "export/figure_renderer.hpp"
#include "platform/fs/sealed_memory_file.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/page_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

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

// Draws the checked request in a child, `markup` on its standard input; `figure` is the request's
// own text, which places what the child names.
std::expected<std::vector<std::uint8_t>, std::string> draw_in_child(std::string_view figure, std::string_view markup,
                                                                    const FigureDrawing& drawing,
                                                                    const FigureRenderOptions& options) {
  const FaceDescriptors& faces = face_descriptors();
  if (!faces.error.empty()) return std::unexpected("svg parse: " + faces.error);
  const FigureChildJob job{markup,         drawing.png,   drawing.width_pt, drawing.height_pt,
                           drawing.width,  drawing.height, drawing.png ? options.tile_side : 0,
                           faces.descriptors, figure};
  return render_in_child(job, options.child, options.usage);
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
  try {
    // The figure as its child draws it: what librsvg cannot draw as written is drawn from its
    // rewritten form, or refused in words that name it.
    auto drawing = check_figure_request(svg, format, width_pt, height_pt, dpi, options.markup_limit);
    if (!drawing) return std::unexpected(std::move(drawing.error()));
    return draw_in_child(svg, drawing->markup, *drawing, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kFigureOutOfMemoryText));
  }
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

namespace {

constexpr std::string_view kExportCommand = "export_figure";

using Done = command::Completion<command::ListOf<std::uint8_t>>;

// One call of export_figure: its arguments until it is drawn, and its answer.
struct ExportCall {
  Done done;
  std::string svg;
  std::string format;
  double width_pt = 0;
  double height_pt = 0;
  std::optional<std::uint32_t> dpi;
  FigureRenderOptions render;
};

// Draws the call and answers it; memory that cannot be had in the program is an answer too.
void draw_and_answer(ExportCall& call) {
  try {
    auto bytes = render_figure(call.svg, call.format, call.width_pt, call.height_pt, call.dpi, call.render);
    std::string().swap(call.svg);
    if (!bytes) {
      call.done.answer(std::unexpected(std::move(bytes.error())));
      return;
    }
    command::WrittenJson text = figure_bytes_json(*bytes);
    // The file's bytes go before its reply is written: only one form of it is held then.
    std::vector<std::uint8_t>().swap(*bytes);
    call.done.answer(command::ListOf<std::uint8_t>(std::move(text)));
  } catch (const std::bad_alloc&) {
    // What the drawing held has gone with the unwinding.
    call.done.answer(std::unexpected(std::string(kFigureOutOfMemoryText)));
  }
}

}  // namespace

std::vector<command::CommandSpec> figure_export_commands(FigureExportSetup setup) {
  // The one turn of figure exports; the program's stop closes it, refusing every export waiting
  // then and every later one in the stop's own words.
  auto turns = TurnQueue::make();
  std::vector<command::CommandSpec> list;
  // The body takes the call's place in the queue on the thread that read the call, so exports are
  // drawn, and refused beyond the waiting list, in the order their calls were read. A waiting
  // export holds no thread; its turn is drawn on the blocking pool.
  list.push_back(command::make_deferred_command_at_once(
      kExportCommand,
      [turns, setup](Done done, AppHandle& app, std::string svg, std::string format, double width_pt, double height_pt,
                     std::optional<std::uint32_t> dpi) {
        std::shared_ptr<Runtime> runtime = app.runtime_ptr();
        turns->close_at_stop(*runtime);
        auto call = std::make_shared<ExportCall>(
            ExportCall{done, std::move(svg), std::move(format), width_pt, height_pt, dpi, setup.render});
        const auto stopped = [call] { call->done.answer(std::unexpected(stopping_command_text(kExportCommand))); };
        (void)turns->acquire(
            [call, runtime, stopped](TurnQueue::Permit permit) {
              auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
              const bool spawned = runtime->spawn_blocking(
                  [call, held] {
                    draw_and_answer(*call);
                    held->release();
                  },
                  std::string(kExportCommand));
              if (spawned) return;
              held->release();  // the runtime is shutting down
              stopped();
            },
            [call, stopped, waiting_limit = setup.waiting_limit](Refusal why) {
              if (why != Refusal::Full) return stopped();
              call->done.answer(std::unexpected(figure_exports_waiting_text(waiting_limit)));
            },
            setup.waiting_limit);
      },
      command::App{}, command::Text{"svg"}, command::Text{"format"}, command::Number<double>{"widthPt"},
      command::Number<double>{"heightPt"}, command::OptionalInteger<std::uint32_t>{"dpi"}));
  return list;
}

}  // namespace palisor::exports
