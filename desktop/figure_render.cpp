// palisor-figure-render: draws one figure for the program, in a child process of its own under
// the bounds the program keeps: its resident memory, sampled while it draws, its processor time
// and an address-space backstop set before this program started (protocol:
// export/figure_render_protocol.hpp). It loads the figure export module from its own folder (so
// librsvg, cairo and pango are mapped only here) and readies it, then reads the request and the
// SVG from standard input (the program may start it before it has a figure for it), draws and
// writes the file, or the one message text, to standard output. librsvg reports an image it
// could not load, and a filter primitive that returned an error (a surface of a size it cannot
// make), only in its log (RSVG_LOG, written on standard output), so that log is read here on a
// pipe of its own and either failure fails the export. librsvg leaves
// out an element whose memory it could not get (a filter primitive whose surface cannot be had)
// and answers the drawing as made, so every allocation of this program is counted
// (platform/process/allocation_failures) and a drawing in which one found no memory is refused.
#include "export/figure_render_protocol.hpp"
#include "export/figure_renderer.hpp"
#include "platform/modules/program_module.hpp"
#include "platform/process/allocation_failures.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palisor::exports {
namespace {

// Reads librsvg's log lines from a pipe put in place of standard output, and remembers what they
// say failed: an image embedded as a data: URL that could not be loaded, and the first filter
// primitive that returned an error (librsvg leaves such a primitive's result empty and draws on).
// The lines are otherwise dropped as they come, so the log costs no memory however long it is;
// of a failed primitive's line only its first kKeptLine bytes are kept.
class RendererLogWatch {
 public:
  // Standard output must already have been kept elsewhere: it is replaced by the pipe.
  bool start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    if (::dup2(ends[1], 1) < 0) return false;
    ::close(ends[1]);
    read_end_ = ends[0];
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }

  // What the log said failed; read once the drawing has ended.
  struct Failures {
    bool image = false;
    // The failed primitive's line from after "(filter primitive ": "feImage returned an error: …)";
    // empty when none failed.
    std::string primitive;
  };

  // Ends the log (every line librsvg wrote has been written by now) and answers what failed.
  Failures stop_and_check() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);  // the pipe's last writing end closes: the reader sees its end
    ::close(null);
    if (reader_.joinable()) reader_.join();
    ::close(read_end_);
    return std::move(failures_);
  }

 private:
  static constexpr std::string_view kFailedImage = "could not load image \"data:";
  static constexpr std::string_view kFailedPrimitive = "(filter primitive ";
  static constexpr std::string_view kPrimitiveError = " returned an error: ";
  static constexpr std::size_t kKeptLine = 1024;

  // A line ends: a primitive's line is kept when it says the primitive returned an error (its
  // other lines say how long it took).
  void end_line() {
    if (in_primitive_line_ && failures_.primitive.empty() && line_.find(kPrimitiveError) != std::string::npos) {
      failures_.primitive = std::move(line_);
    }
    line_.clear();
    image_matched_ = 0;
    primitive_matched_ = 0;
    in_primitive_line_ = false;
  }

  // Advances a match of `sign` at the start of the line by one character.
  static void advance(std::size_t& matched, std::string_view sign, char c) {
    if (matched < sign.size()) matched = c == sign[matched] ? matched + 1 : sign.size() + 1;
  }

  void read_lines() {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
          end_line();
          continue;
        }
        if (in_primitive_line_) {
          if (line_.size() < kKeptLine) line_.push_back(c);
          continue;
        }
        advance(image_matched_, kFailedImage, c);
        if (image_matched_ == kFailedImage.size()) failures_.image = true;
        advance(primitive_matched_, kFailedPrimitive, c);
        in_primitive_line_ = primitive_matched_ == kFailedPrimitive.size() && failures_.primitive.empty();
      }
    }
    end_line();
  }

  int read_end_ = -1;
  std::thread reader_;
  // The reader's own until it has ended.
  Failures failures_;
  std::string line_;
  std::size_t image_matched_ = 0;      // characters of kFailedImage the line began with; past it: no match
  std::size_t primitive_matched_ = 0;  // the same of kFailedPrimitive
  bool in_primitive_line_ = false;     // the line began with kFailedPrimitive: the rest is kept
};

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

int refuse(int out, const std::string& text) {
  (void)write_all(out, text.data(), text.size());
  return kFigureRenderRefused;
}

template <class Number>
bool read_number(std::string_view text, Number& value) {
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && at == text.data() + text.size() && !text.empty();
}

std::string read_input() {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return input;
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

// The request's first line, as figure_render_protocol.hpp writes it.
struct Request {
  bool png = true;
  double width_pt = 0, height_pt = 0;
  std::uint32_t width = 0, height = 0, tile_side = 0;
};

std::optional<Request> read_request(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  Request request;
  if (words.size() < 3 || (words[0] != "png" && words[0] != "pdf")) return std::nullopt;
  request.png = words[0] == "png";
  if (!read_number(words[1], request.width_pt) || !read_number(words[2], request.height_pt)) return std::nullopt;
  if (request.png && (words.size() != 6 || !read_number(words[3], request.width) ||
                      !read_number(words[4], request.height) || !read_number(words[5], request.tile_side))) {
    return std::nullopt;
  }
  if (!request.png && words.size() != 3) return std::nullopt;
  return request;
}

int run(int argc, char** argv) {
  // The file goes out on a copy of standard output; standard output itself takes librsvg's log.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3 + kFigureRenderFontCount);
  if (out < 0) return kFigureRenderRefused;
  if (argc != 2 || std::strcmp(argv[1], kFigureRenderProtocol) != 0) {
    return refuse(out, "svg parse: the figure drawing program comes from another build of the program");
  }
  // What every drawing needs is made ready before the request is read: the program may be started
  // before its figure is known.
  auto loaded = modules::load_module(
      {"the figure export module", kFigureRendererModuleName, kFigureRendererEntrySymbol, kFigureRendererModuleBuild});
  if (!loaded) return refuse(out, "svg parse: " + loaded.error());
  const auto* renderer = static_cast<const FigureRendererEntry*>(*loaded);
  renderer->prepare();

  const std::string input = read_input();
  const std::size_t line_end = input.find('\n');
  const auto request =
      line_end == std::string::npos ? std::nullopt : read_request(std::string_view(input).substr(0, line_end));
  if (!request) {
    return refuse(out, "svg parse: the figure drawing program was given a request it does not take");
  }
  const std::string_view svg = std::string_view(input).substr(line_end + 1);

  std::vector<std::string> faces;
  for (int i = 0; i < kFigureRenderFontCount; ++i) {
    faces.push_back("/proc/self/fd/" + std::to_string(kFigureRenderFirstFontDescriptor + i));
  }
  RendererLogWatch watch;
  if (!watch.start()) return refuse(out, "svg parse: the figure drawing program cannot read the renderer's log");
  const FigureRenderJob job{svg, request->width_pt, request->height_pt, faces};
  FigureRenderResult result = request->png ? renderer->render_png(job, request->width, request->height,
                                                                  request->tile_side)
                                           : renderer->render_pdf(job);
  const RendererLogWatch::Failures failures = watch.stop_and_check();
  // An image that could not be loaded is named first: its own load may be the allocation that
  // failed; and memory that could not be had before a primitive's error, which it may have caused.
  if (failures.image) return kFigureRenderImageNotDrawn;
  if (process::failed_allocations() != 0) return kFigureRenderOutOfMemory;
  if (!failures.primitive.empty()) {
    (void)write_all(out, failures.primitive.data(), failures.primitive.size());
    return kFigureRenderPrimitiveFailed;
  }
  if (!result) return result.error().out_of_memory ? kFigureRenderOutOfMemory : refuse(out, result.error().text);
  return write_all(out, result->data(), result->size()) ? kFigureRenderDone : kFigureRenderRefused;
}

}  // namespace
}  // namespace palisor::exports

int main(int argc, char** argv) {
  // At most four malloc arenas: each reserves 64 MiB of the address space the limit counts, and
  // fewer than the drawing's tile threads make them wait on one another's allocations.
  ::mallopt(M_ARENA_MAX, 4);
  // librsvg's log, read back by RendererLogWatch; set before librsvg is loaded, which reads it once.
  ::setenv("RSVG_LOG", "1", 1);
  try {
    return palisor::exports::run(argc, argv);
  } catch (const std::bad_alloc&) {
    return palisor::exports::kFigureRenderOutOfMemory;
  }
}
