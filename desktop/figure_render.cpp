// palisor-figure-render: draws one figure for the program, in a child process of its own under
// the bounds the program keeps: its resident memory, sampled while it draws, its processor time
// and an address-space backstop set before this program started (protocol:
// export/figure_render_protocol.hpp). It loads the figure export module from its own folder (so
// librsvg, cairo and pango are mapped only here) and readies it, then reads the request and the
// SVG from standard input (the program may start it before it has a figure for it), draws and
// writes the file, or the one message text, to standard output. librsvg reports an image it
// could not load, and a filter primitive that returned an error, only in its log (RSVG_LOG,
// written on standard output), so that log is read here on a pipe of its own: an image not loaded
// and a primitive that failed for the drawing's size fail the export, a primitive in error
// whatever the size is drawn as librsvg draws it and handed to the program, which logs it. It says
// it is ready on a descriptor of its own once its module is loaded. librsvg leaves
// out an element whose memory it could not get (a filter primitive whose surface cannot be had)
// and answers the drawing as made, so every allocation of this program is counted
// (platform/process/allocation_failures) and a drawing in which one found no memory is refused.
#include "export/figure_render_protocol.hpp"
#include "export/figure_renderer_log.hpp"
#include "export/figure_renderer.hpp"
#include "platform/modules/program_module.hpp"
#include "platform/process/allocation_failures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// Reads librsvg's log from a pipe put in place of standard output while the figure is drawn, as
// export/figure_renderer_log reads it: an image embedded as a data: URL that could not be loaded,
// and the filter primitives librsvg says returned an error or left out, each judged (librsvg draws
// on without them). The rest of the log is dropped as it comes, so it costs no memory however
// long it is.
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

  // Ends the log (every line librsvg wrote has been written by now) and answers what it said.
  const RendererLogReading& stop_and_check() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);  // the pipe's last writing end closes: the reader sees its end
    ::close(null);
    if (reader_.joinable()) reader_.join();
    ::close(read_end_);
    return reading_;
  }

 private:
  void read_lines() {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      reading_.read(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    reading_.end();
  }

  int read_end_ = -1;
  std::thread reader_;
  RendererLogReading reading_;  // the reader's own until it has ended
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
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, kFigureRenderReadyDescriptor + 1);
  if (out < 0) return kFigureRenderRefused;
  if (argc != 2 || std::strcmp(argv[1], kFigureRenderProtocol) != 0) {
    return refuse(out, "svg parse: the figure drawing program comes from another build of the program");
  }
  // The program's pipe, seen before anything else of this program could open a descriptor there.
  struct stat ready_pipe{};
  const bool says_ready = ::fstat(kFigureRenderReadyDescriptor, &ready_pipe) == 0 && S_ISFIFO(ready_pipe.st_mode);
  // What every drawing needs is made ready before the request is read: the program may be started
  // before its figure is known.
  auto loaded = modules::load_module(
      {"the figure export module", kFigureRendererModuleName, kFigureRendererEntrySymbol, kFigureRendererModuleBuild});
  if (!loaded) return refuse(out, "svg parse: " + loaded.error());
  const auto* renderer = static_cast<const FigureRendererEntry*>(*loaded);
  renderer->prepare();
  // Ready: the program may give it its figure.
  if (says_ready) {
    const char ready = 'r';
    (void)!::write(kFigureRenderReadyDescriptor, &ready, 1);
    ::close(kFigureRenderReadyDescriptor);
  }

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
  const RendererLogReading& log = watch.stop_and_check();
  // An image that could not be loaded is named first: its own load may be the allocation that
  // failed; and memory that could not be had before a primitive's error, which it may have caused.
  if (log.image_not_loaded()) return kFigureRenderImageNotDrawn;
  if (process::failed_allocations() != 0) return kFigureRenderOutOfMemory;
  if (log.refused()) {
    const std::string line = logged_primitive_line(*log.refused());
    (void)write_all(out, line.data(), line.size());
    return kFigureRenderPrimitiveFailed;
  }
  if (!result) return result.error().out_of_memory ? kFigureRenderOutOfMemory : refuse(out, result.error().text);
  if (log.drawn().empty()) return write_all(out, result->data(), result->size()) ? kFigureRenderDone : kFigureRenderRefused;
  std::string notes;
  for (const LoggedPrimitive& primitive : log.drawn()) notes += logged_primitive_line(primitive);
  notes += std::string(kFigureRenderNotesWord) + " " + std::to_string(log.drawn().size()) + " " +
           std::to_string(log.drawn_untold()) + " " + std::to_string(notes.size()) + "\n";
  return write_all(out, result->data(), result->size()) && write_all(out, notes.data(), notes.size())
             ? kFigureRenderDrawnWithNotes
             : kFigureRenderRefused;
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
