#include "export/figure_child.hpp"

#include "export/figure_primitive_errors.hpp"
#include "export/figure_primitive_place.hpp"
#include "export/figure_render_protocol.hpp"
#include "export/figure_renderer_log.hpp"
#include "core/logging.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/process/child_process.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

namespace palisor::exports {
namespace {

// How a refusal names the request, and what it advises.
struct Wording {
  std::string subject;  // "requested PNG export is 100x100px"
  std::string size;     // "100 × 100 px"
  std::string_view advice;
};

Wording wording_of(const FigureChildJob& job) {
  if (job.png) {
    return {fmt::format("requested PNG export is {}x{}px", job.width, job.height),
            fmt::format("{} × {} px", job.width, job.height), "reduce dpi or figure size"};
  }
  return {fmt::format("requested PDF export is {}x{}pt", job.width_pt, job.height_pt),
          fmt::format("{} × {} pt", job.width_pt, job.height_pt), "reduce the figure size"};
}

// A filter primitive the child refuses, from its line (export/figure_renderer_log), named where the
// figure places it, with librsvg's reason: a surface or memory it could not have at this size, a
// limit of its own, or an error this program does not know. librsvg leaves such a primitive's
// result empty and draws on.
std::string primitive_refusal(const Wording& words, const FigureChildJob& job, const LoggedPrimitive& primitive) {
  const std::string subject = filter_primitive_subject(job.figure, primitive.element, primitive.id, primitive.id_cut);
  const std::string reason = printable_log_text(primitive.error) + (primitive.error_cut ? "…" : "");
  switch (judge_logged_primitive(primitive)) {
    case PrimitiveErrorVerdict::RefusedForSize:
      return fmt::format("{} could not be drawn at {}: {}; nothing was written; {}", subject, words.size, reason,
                         words.advice);
    case PrimitiveErrorVerdict::RefusedForLimit:
      return fmt::format("{} cannot be drawn: {}; nothing was written", subject, reason);
    case PrimitiveErrorVerdict::Drawn:
    case PrimitiveErrorVerdict::Unknown:
      break;
  }
  return fmt::format("{} cannot be drawn: librsvg says \"{}\", which this program does not know from librsvg 2.54.7; "
                     "nothing was written",
                     subject, reason);
}

// The primitives of an answer drawn with primitives in error (figure_render_protocol.hpp), and
// how many more librsvg named; `output` keeps the file. None when the answer is not in that form.
struct Notes {
  std::vector<LoggedPrimitive> primitives;
  std::size_t untold = 0;
};

std::optional<Notes> take_notes(std::vector<std::uint8_t>& output) {
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  if (!text.ends_with('\n')) return std::nullopt;
  const std::size_t last_start = text.rfind('\n', text.size() - 2);
  const std::string_view last = text.substr(last_start == std::string_view::npos ? 0 : last_start + 1);
  // "notes {lines} {untold} {bytes}\n"
  std::array<std::size_t, 3> numbers{};
  std::string_view rest = last.substr(0, last.size() - 1);
  if (last.size() > 96 || !rest.starts_with(kFigureRenderNotesWord)) return std::nullopt;
  rest.remove_prefix(kFigureRenderNotesWord.size());
  for (std::size_t& number : numbers) {
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    const auto [at, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || at == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(at - rest.data()));
  }
  const auto [lines, untold, bytes] = numbers;
  if (!rest.empty() || lines > kLoggedPrimitivesTold || bytes > text.size() - last.size()) return std::nullopt;
  std::string_view block = text.substr(text.size() - last.size() - bytes, bytes);
  Notes notes{{}, untold};
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t line_end = block.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    auto primitive = read_logged_primitive_line(block.substr(0, line_end));
    if (!primitive) return std::nullopt;
    notes.primitives.push_back(std::move(*primitive));
    block.remove_prefix(line_end + 1);
  }
  if (!block.empty()) return std::nullopt;
  output.resize(output.size() - last.size() - bytes);
  return notes;
}

// A primitive in error whatever the size is drawn as librsvg draws it only where it is the
// figure's own: the figure's text holds an element of its name (and id), and the markup drawn no
// more of them, so it is none the program wrote (the primitives of a drop shadow); one the figure
// holds nowhere in its own text may be the program's, or lie in a document it embeds, where this
// reading cannot tell. The words that name it, or the refusal of one that cannot be told.
std::expected<std::string, std::string> own_primitive_subject(const FigureChildJob& job,
                                                              const LoggedPrimitive& primitive) {
  const FilterPrimitivePlaces own = filter_primitive_places(job.figure, primitive.element, primitive.id, primitive.id_cut);
  std::string subject = filter_primitive_subject(own, primitive.element, primitive.id, primitive.id_cut);
  const FilterPrimitivePlaces drawn = filter_primitive_places(job.svg, primitive.element, primitive.id, primitive.id_cut);
  if (own.count != 0 && drawn.count <= own.count) return subject;
  return std::unexpected(
      fmt::format("{} cannot be drawn: {}; nothing was written", subject, printable_log_text(primitive.error)));
}

// The file of an answer drawn with primitives in error, each logged as a warning; or the refusal of
// one that is not the figure's own; none when the answer is not in that form.
std::optional<std::expected<std::vector<std::uint8_t>, std::string>> drawn_with_notes(std::vector<std::uint8_t> output,
                                                                                      const FigureChildJob& job) {
  const std::optional<Notes> notes = take_notes(output);
  if (!notes) return std::nullopt;
  std::vector<std::string> subjects;
  for (const LoggedPrimitive& primitive : notes->primitives) {
    auto subject = own_primitive_subject(job, primitive);
    if (!subject) return std::unexpected(std::move(subject.error()));
    subjects.push_back(std::move(*subject));
  }
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    logging::warn("palisor_lib::export",
                  "[figure export] {} is in error whatever the size, and is drawn as librsvg draws it: {}", subjects[i],
                  printable_log_text(notes->primitives[i].error));
  }
  if (notes->untold != 0) {
    logging::warn("palisor_lib::export", "[figure export] and librsvg named {} more lines of filter primitives in error",
                  notes->untold);
  }
  return output;
}

// The child passed its resident bound and was stopped.
std::string memory_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format("{} and needs more than the {} MiB of memory that drawing a figure may take; nothing was written; {}",
                     words.subject, limits.resident >> 20, words.advice);
}

// An allocation of the child found no memory: what it asked for passed its address-space bound,
// however little of it was resident.
std::string address_space_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format(
      "{} and needs more than the {} MiB of address space that drawing a figure may reserve; nothing was written; {}",
      words.subject, limits.address_space >> 20, words.advice);
}

std::string time_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format(
      "{} and takes longer than drawing a figure may ({} s of processor time, {} s in all); nothing was written; {}",
      words.subject, limits.cpu_seconds,
      std::chrono::duration_cast<std::chrono::seconds>(limits.wall_time).count(), words.advice);
}

// Whether what the child wrote on standard error says an allocation failed: Rust's allocator
// (librsvg), GLib's and the C++ runtime's each end the process with their own line.
bool reports_allocation_failure(std::string_view text) {
  constexpr std::array<std::string_view, 4> kSigns = {"memory allocation of", "failed to allocate", "std::bad_alloc",
                                                      "out of memory"};
  for (std::string_view sign : kSigns) {
    if (text.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::string ending_text(const process::ChildOutcome& outcome) {
  if (outcome.ending == process::ChildOutcome::Ending::Signalled) {
    const char* name = ::sigdescr_np(outcome.signal);
    return fmt::format("signal {}, {}", outcome.signal, name != nullptr ? name : "unknown");
  }
  return fmt::format("exit status {}", outcome.exit_status);
}

std::filesystem::path drawing_program(const FigureChildLimits& limits) {
  if (!limits.program.empty()) return limits.program;
  auto running = fs::real_fs().read_link("/proc/self/exe");
  if (!running) return {};
  return running->parent_path() / kFigureRenderProgramName;
}

// Why the drawing program cannot be started, said before a start is tried: a missing program, or
// one that is not an executable file, would otherwise only show as the start's system error.
std::optional<std::string> missing_program(const std::filesystem::path& program) {
  auto meta = fs::real_fs().metadata(program);
  if (!meta && meta.error().error_number() == ENOENT) {
    return fmt::format("svg parse: the figure drawing program {} is missing; nothing was written", program.string());
  }
  if (meta && (meta->type != fs::FileType::Regular || (meta->mode & 0111u) == 0)) {
    return fmt::format("svg parse: the figure drawing program {} is not an executable file; nothing was written",
                       program.string());
  }
  return std::nullopt;
}

// The request that starts a drawing child: everything but its figure, which goes in on its
// standard input once there is one.
process::ChildRequest start_request(const std::filesystem::path& program, const FigureChildJob& job,
                                    const FigureChildLimits& limits) {
  process::ChildRequest request;
  request.program = program;
  request.args = {kFigureRenderProtocol};
  request.input = std::string_view();
  request.output_limit = limits.answer_limit;
  request.passed_fds.assign(job.font_descriptors.begin(), job.font_descriptors.end());
  request.limits.address_space_bytes = limits.address_space;
  request.limits.cpu_seconds = limits.cpu_seconds;
  request.limits.resident_bytes = limits.resident;
  request.limits.resident_sampling = limits.sampling;
  request.limits.oom_score_adj = kFigureChildOomScoreAdj;
  return request;
}

// Whether a child started by one request may draw for another.
bool same_start(const process::ChildRequest& a, const process::ChildRequest& b) {
  return a.program == b.program && a.args == b.args && a.output_limit == b.output_limit &&
         a.passed_fds == b.passed_fds && a.limits.address_space_bytes == b.limits.address_space_bytes &&
         a.limits.cpu_seconds == b.limits.cpu_seconds && a.limits.resident_bytes == b.limits.resident_bytes &&
         a.limits.resident_sampling == b.limits.resident_sampling && a.limits.oom_score_adj == b.limits.oom_score_adj;
}

// The drawing child kept ready for the next drawing: a fresh child started after a drawing with the
// same bounds and faces, which loads its module and reads fontconfig's configuration while no
// figure waits for it, and says on its ready pipe when it has. It draws one figure and ends, as
// every drawing child does, so its bounds are what it uses for that one drawing. It is listed
// with every child the program runs, so the program's end kills it; held for the program's life
// and never destroyed (the children's list may be gone by then), and a child left waiting ends at
// its input's end when the program goes.
class ReadyDrawingChild {
 public:
  static ReadyDrawingChild& get() {
    static auto* ready = new ReadyDrawingChild;
    return *ready;
  }

  // The child kept ready, if it can take a figure now: started by a request like `request`, still
  // living, not stopped, and saying it is ready (waited for up to kFigureChildReadyWait while it
  // loads). Any other is killed and reaped here.
  std::optional<process::StartedChild> take(const process::ChildRequest& request) {
    std::optional<process::StartedChild> child;
    bool same = false;
    {
      std::lock_guard lock(mutex_);
      child.swap(child_);
      same = child && same_start(started_by_, request);
    }
    if (!child || !same) return std::nullopt;  // one started by another request is ended
    const char* cannot = child->has_ended()                         ? "has ended"
                         : child->is_stopped()                      ? "is stopped"
                         : !child->wait_ready(kFigureChildReadyWait) ? "has not said it is ready"
                                                                     : nullptr;
    if (cannot == nullptr) return child;
    logging::info("palisor_lib::export",
                  "[figure export] the drawing child kept ready (process {}) {}: it is ended and a fresh one draws the "
                  "figure",
                  child->pid(), cannot);
    return std::nullopt;
  }

  // Starts the next child for `request` unless one is ready; it says when it is ready.
  void refill(const process::ChildRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (child_) return;
    }
    process::ChildRequest ahead = request;
    ahead.started_ahead = true;
    auto started = process::start_child(ahead);
    if (!started) return;  // the next drawing starts its own, and says why it cannot
    std::lock_guard lock(mutex_);
    if (child_) return;  // another drawing's ended first: this one is ended
    child_.emplace(std::move(*started));
    started_by_ = request;
  }

 private:
  std::mutex mutex_;
  std::optional<process::StartedChild> child_;
  process::ChildRequest started_by_;
};

// The request's line on the child's standard input (figure_render_protocol.hpp).
std::string request_line(const FigureChildJob& job) {
  if (job.png) return fmt::format("png {} {} {} {} {}\n", job.width_pt, job.height_pt, job.width, job.height, job.tile_side);
  return fmt::format("pdf {} {}\n", job.width_pt, job.height_pt);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> render_in_child(const FigureChildJob& job,
                                                                      const FigureChildLimits& limits,
                                                                      FigureChildUsage* usage) {
  const std::filesystem::path program = drawing_program(limits);
  if (program.empty()) return std::unexpected(std::string("svg parse: the running program cannot be found"));
  if (auto missing = missing_program(program)) return std::unexpected(std::move(*missing));
  const process::ChildRequest request = start_request(program, job, limits);
  const auto cannot_run = [&](const process::ChildError& error) {
    return std::unexpected(
        fmt::format("svg parse: the figure drawing program {} cannot be run: {}", program.string(), error.message));
  };
  // The drawing program beside the program is kept ready; another one (a test's) is started when
  // its drawing comes, unless it asks to be kept ready too.
  const bool kept_ready = limits.keep_ready.value_or(limits.program.empty());
  std::optional<process::StartedChild> child;
  if (kept_ready) child = ReadyDrawingChild::get().take(request);
  const bool ready_taken = child.has_value();
  if (!child) {
    auto started = process::start_child(request);
    if (!started) return cannot_run(started.error());
    child.emplace(std::move(*started));
  }
  long child_id = child->pid();
  const std::string line = request_line(job);
  const std::array<std::string_view, 2> input = {line, job.svg};
  // A ready child that does not begin to read its figure soon is replaced: it read none of it, so
  // the fresh one draws it alone.
  auto ran = process::wait_child(std::move(*child), input, limits.wall_time,
                                 ready_taken ? std::optional(kFigureChildTakeLimit) : std::nullopt);
  if (ran && ran->ending == process::ChildOutcome::Ending::Untaken) {
    logging::info("palisor_lib::export",
                  "[figure export] the drawing child kept ready (process {}) did not read its figure within {} ms: it "
                  "was ended and a fresh one draws it",
                  child_id, kFigureChildTakeLimit.count());
    auto started = process::start_child(request);
    if (!started) return cannot_run(started.error());
    child_id = started->pid();
    ran = process::wait_child(std::move(*started), input, limits.wall_time);
  }
  if (kept_ready) ReadyDrawingChild::get().refill(request);
  if (!ran) return cannot_run(ran.error());
  process::ChildOutcome& outcome = *ran;
  logging::debug("palisor_lib::export", "[figure export] drawing child: peak resident {} MiB of {} MiB{}, {} ms of "
                 "processor time",
                 outcome.peak_resident_bytes >> 20, limits.resident >> 20,
                 outcome.resident_exceeded ? " (stopped at the bound)" : "",
                 std::chrono::duration_cast<std::chrono::milliseconds>(outcome.cpu_time).count());
  if (usage != nullptr) {
    *usage = FigureChildUsage{outcome.peak_resident_bytes, outcome.resident_exceeded, outcome.cpu_time, child_id};
  }

  const Wording words = wording_of(job);
  using Ending = process::ChildOutcome::Ending;
  if (outcome.output_overflow) {
    return std::unexpected(fmt::format(
        "{} and makes a file larger than the {} MiB that an export may hand back; nothing was written; {}",
        words.subject, limits.answer_limit >> 20, words.advice));
  }
  if (outcome.resident_exceeded) return std::unexpected(memory_refusal(words, limits));
  const bool over_time = outcome.ending == Ending::TimedOut ||
                         (outcome.ending == Ending::Signalled &&
                          (outcome.signal == SIGXCPU ||
                           (outcome.signal == SIGKILL && outcome.cpu_time >= std::chrono::seconds(limits.cpu_seconds))));
  if (over_time) return std::unexpected(time_refusal(words, limits));
  if (outcome.ending == Ending::Exited) {
    switch (outcome.exit_status) {
      case kFigureRenderDone:
        return std::move(outcome.output);
      case kFigureRenderRefused:
        return std::unexpected(std::string(outcome.output.begin(), outcome.output.end()));
      case kFigureRenderOutOfMemory:
        return std::unexpected(address_space_refusal(words, limits));
      case kFigureRenderImageNotDrawn:
        return std::unexpected(fmt::format(
            "{} and holds an embedded image that cannot be drawn (too large, damaged or of a type that cannot be "
            "read); nothing was written",
            words.subject));
      case kFigureRenderPrimitiveFailed: {
        std::string_view text(reinterpret_cast<const char*>(outcome.output.data()), outcome.output.size());
        auto primitive = text.ends_with('\n') ? read_logged_primitive_line(text.substr(0, text.size() - 1))
                                               : std::nullopt;
        if (!primitive) break;
        return std::unexpected(primitive_refusal(words, job, *primitive));
      }
      case kFigureRenderDrawnWithNotes: {
        auto drawn = drawn_with_notes(std::move(outcome.output), job);
        if (!drawn) break;
        return std::move(*drawn);
      }
      default:
        break;
    }
  }
  if (reports_allocation_failure(outcome.stderr_tail)) return std::unexpected(address_space_refusal(words, limits));
  return std::unexpected(
      fmt::format("{} and its drawing ended unexpectedly ({}); nothing was written", words.subject, ending_text(outcome)));
}

}  // namespace palisor::exports
